"""Wrong uses of the constants: mypy must report each line marked 'wrong'."""
from norvane import constants as c

limit: str = c.ID_MAX_LEN  # wrong: an int limit used as str
header: str = c.MAX_HEADER_LEN  # wrong
state: int = c.ConnectStatus.ON  # wrong: a str member used as int
c.ConnectStatus.ON = "x"  # wrong: Final, the module never rebinds a member
c.TableReflectStatus.MAPPED = 5  # wrong: Final
kind: str = c.AttrType.COLUMN  # wrong: an int member used as str
aliases: int = c.PY_ENCODINGS[0]["aliases"]  # wrong: an entry's aliases used as int
mysql: str = c.PY_ENCODINGS[0]["mysql"]  # wrong: may be None
flag: str = c.GUI_ENCODINGS[0]["mysql"]  # wrong: a GUI mysql flag used as str
label: int = c.GUI_ENCODINGS[0]["label"]  # wrong
charset: int = c.MYSQL_ENCODINGS["latin1"]  # wrong
unknown = c.PY_ENCODINGS[0]["charset"]  # wrong: no such key
enabled: str = c.DEFAULT_AUTH_CFG["authentication_policies"]["basic"]["enabled"]  # wrong
basic_gui = c.DEFAULT_AUTH_CFG["authentication_policies"]["basic"]["gui"]  # wrong: basic has no gui
prio: str = c.DEFAULT_AUTH_CFG["authentication_policies"]["jwt"]["priority"]  # wrong
match: str = c.regex_good_name.match("a")  # wrong: a match, not a str
c.ID_MAX_LEN = 5  # wrong: Final
c.STD_HTTP_METHODS[0] = "PATCH"  # wrong: a tuple
method: int = c.STD_HTTP_METHODS[1]  # wrong
c.regex_version = c.regex_good_name  # wrong: Final
ext: int = c.EXTENSIONS[0]  # wrong
c.log.warning(1, 2, 3)  # fine at type level: logging takes any args
fine: str = c.alias
