"""Module doc."""
from __future__ import annotations
import os.path as p, sys
from ..pkg.sub import (a as b, c,)

@property
@abc.abstractmethod
@(lambda f: f)
def f(a, /, b: int = 1, *args, c, d=2, **kw) -> int:
    r'''Doc \x41.'''
    if a and b or not c:
        pass
    elif b:
        return [i for i in args if i]
    else:
        while True:
            break
    try:
        x = yield from g()
    except (E, F) as e:
        raise G from e
    else:
        pass
    finally:
        del x[0], y.z
    with open(a) as h, (b := c):
        global q
    return lambda x=1, *y, **z: (x, *y)

class K(Base, metaclass=M):
    # comment
    'doc' "string"
    async def m(self):
        async for i in self:
            async with i:
                await i
    def n(self): ...
