# Python grammar and code index sources; filled in by the code index work.
