print "hello", x
exec code in ns
if a <> b:
    raise E, "message"
x = 0777L + `y`
def f((a, b)):
    try:
        pass
    except E, e:
        pass
