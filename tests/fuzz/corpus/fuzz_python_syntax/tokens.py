if x:
	if y:
	        pass
  	

x = (1,
  2) \
  + 3
z = u"\N{BULLET} \u00e9 \x41" "a"
b = b"\x00" rb"\q"
été = 1_000.5e-3j + 0x_ff + 0o17 + 0b1
