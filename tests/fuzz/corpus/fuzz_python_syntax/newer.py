type Alias[T: int = str, *Ts, **P] = dict[T, *Ts]

def first[T](x: T) -> T:
    return f"{x!r:>{width}.{prec}} {f'{x=}'} {'nested' + f"{x}"} {{braces}}"

class Box[T](Generic):
    pass

match command.split():
    case [action, *rest] if action and rest:
        pass
    case {"k": 1 | 2 as v, **others}:
        pass
    case Point(x=0, y=-1.5+2j) | (1, 2):
        pass
    case _:
        pass

try:
    pass
except* (ValueError, TypeError) as eg:
    pass

with (
    open("a") as a,
    open("b") as b,
):
    x = a[1:2, ::3, ...] @ b ** -c
