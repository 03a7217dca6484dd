"""Module with application wide common elements.

Static, regex, useful classes.

"""
# The import-cost baseline: the same definitions as the extension module, as
# a plain Python module (bench/ measures both).
import logging
import re
import threading

log = logging.getLogger("norvane")

STD_HTTP_METHODS = ("GET", "POST", "PUT", "DELETE")
EXTENSIONS = ["xml", "xsd", "txt", "csv", "json", "html"]
MIME_TYPES = ["text/xml", "application/xml", "text/xsd", "text/csv", "application/json", "text/plain",
              "text/html"]

querydef_permissions = userdef_permissions = dbdef_permissions = ["create", "view"]

RESERVED_URL_PARAMS = ["limit", "offset", "depth", "sort", "distinct", "xmlType", "cardinality", "headers",
                       "count", "wantarray", "separator", "wildcard", "csvNullStr"]

PY_ENCODINGS = [
    {"aliases": ["ascii", "646", "us-ascii"], "mysql": "ascii"},
    {"aliases": ["big5", "big5-tw", "csbig5"], "mysql": "big5"},
    {"aliases": ["big5hkscs", "big5-hkscs", "hkscs"], "mysql": None},
    {"aliases": ["cp037", "IBM037", "IBM039"], "mysql": None},
    {"aliases": ["cp424", "EBCDIC-CP-HE", "IBM424"], "mysql": None},
    {"aliases": ["cp437", "437", "IBM437"], "mysql": None},
    {"aliases": ["cp500", "EBCDIC-CP-BE", "EBCDIC-CP-CH", "IBM500"], "mysql": None},
    {"aliases": ["cp737"], "mysql": None},
    {"aliases": ["cp775", "IBM775"], "mysql": None},
    {"aliases": ["cp850", "850", "IBM850"], "mysql": "cp850"},
    {"aliases": ["cp852", "852", "IBM852"], "mysql": "cp852"},
    {"aliases": ["cp855", "855", "IBM855"], "mysql": None},
    {"aliases": ["cp856"], "mysql": None},
    {"aliases": ["cp857", "857", "IBM857"], "mysql": None},
    {"aliases": ["cp860", "860", "IBM860"], "mysql": None},
    {"aliases": ["cp861", "861", "CP-IS", "IBM861"], "mysql": None},
    {"aliases": ["cp862", "862", "IBM862"], "mysql": None},
    {"aliases": ["cp863", "863", "IBM863"], "mysql": None},
    {"aliases": ["cp864", "IBM864"], "mysql": None},
    {"aliases": ["cp865", "865", "IBM865"], "mysql": None},
    {"aliases": ["cp866", "866", "IBM866"], "mysql": "cp866"},
    {"aliases": ["cp869", "869", "CP-GR", "IBM869"], "mysql": None},
    {"aliases": ["cp874"], "mysql": None},
    {"aliases": ["cp875"], "mysql": None},
    {"aliases": ["cp932", "932", "ms932", "mskanji", "ms-kanji"], "mysql": "cp932"},
    {"aliases": ["cp949", "949", "ms949", "uhc"], "mysql": None},
    {"aliases": ["cp950", "950", "ms950"], "mysql": None},
    {"aliases": ["cp1006"], "mysql": None},
    {"aliases": ["cp1026", "ibm1026"], "mysql": None},
    {"aliases": ["cp1140", "ibm1140"], "mysql": None},
    {"aliases": ["cp1250", "windows-1250"], "mysql": "cp1250"},
    {"aliases": ["cp1251", "windows-1251"], "mysql": "cp1251"},
    {"aliases": ["cp1252", "windows-1252"], "mysql": None},
    {"aliases": ["cp1253", "windows-1253"], "mysql": None},
    {"aliases": ["cp1254", "windows-1254"], "mysql": None},
    {"aliases": ["cp1255", "windows-1255"], "mysql": None},
    {"aliases": ["cp1256", "windows-1256"], "mysql": "cp1256"},
    {"aliases": ["cp1257", "windows-1257"], "mysql": "cp1257"},
    {"aliases": ["cp1258", "windows-1258"], "mysql": None},
    {"aliases": ["ujis", "euc_jp", "eucjp", "u-jis"], "mysql": "ujis"},
    {"aliases": ["eucjis2004", "euc_jis_2004", "jisx0213"], "mysql": "ujis"},
    {"aliases": ["eucjisx0213", "euc_jisx0213"], "mysql": "ujis"},
    {"aliases": ["euckr", "euc_kr", "korean", "ksc5601", "ks_c-5601", "ks_c-5601-1987", "ksx1001", "ks_x-1001"], "mysql": "euckr"},
    {"aliases": ["gb2312", "chinese", "csiso58gb231280", "euc-cn", "euccn", "eucgb2312-cn", "gb2312-1980", "gb2312-80", "iso-ir-58"], "mysql": "gb2312"},
    {"aliases": ["gbk", "936", "cp936", "ms936"], "mysql": "gbk"},
    {"aliases": ["gb18030-2000", "gb18030"], "mysql": "gb18030"},
    {"aliases": ["hz-gb-2312", "hz", "hzgb", "hz-gb"], "mysql": None},
    {"aliases": ["iso-2022-jp", "iso2022_jp", "csiso2022jp", "iso2022jp"], "mysql": None},
    {"aliases": ["iso-2022-jp-1", "iso2022_jp_1", "iso2022jp-1"], "mysql": None},
    {"aliases": ["iso-2022-jp-2", "iso2022_jp_2", "iso2022jp-2"], "mysql": None},
    {"aliases": ["iso-2022-jp-2004", "iso2022_jp_2004", "iso2022jp-2004"], "mysql": None},
    {"aliases": ["iso-2022-jp-3", "iso2022_jp_3", "iso2022jp-3"], "mysql": None},
    {"aliases": ["iso-2022-jp-ext", "iso2022_jp_ext", "iso2022jp-ext"], "mysql": None},
    {"aliases": ["iso-2022-kr", "iso2022_kr", "csiso2022kr", "iso2022kr"], "mysql": None},
    {"aliases": ["iso-8859-1", "iso8859_1", "latin1", "L1", "latin_1", "iso8859-1", "8859", "cp819", "latin"], "mysql": "latin1"},
    {"aliases": ["iso-8859-2", "iso8859_2", "latin2", "L2"], "mysql": "latin2"},
    {"aliases": ["iso-8859-3", "iso8859_3", "latin3", "L3"], "mysql": None},
    {"aliases": ["iso-8859-4", "iso8859_4", "latin4", "L4"], "mysql": None},
    {"aliases": ["iso-8859-5", "iso8859_5", "cyrillic"], "mysql": None},
    {"aliases": ["iso-8859-6", "iso8859_6", "arabic"], "mysql": None},
    {"aliases": ["iso-8859-7", "iso8859_7", "greek", "greek8"], "mysql": "greek"},
    {"aliases": ["iso-8859-8", "iso8859_8", "hebrew"], "mysql": "hebrew"},
    {"aliases": ["iso-8859-9", "iso8859_9", "latin5", "L5"], "mysql": "latin5"},
    {"aliases": ["iso-8859-10", "iso8859_10", "latin6", "L6"], "mysql": None},
    {"aliases": ["iso-8859-13", "iso8859_13"], "mysql": "latin7"},
    {"aliases": ["iso-8859-14", "iso8859_14", "latin8", "L8"], "mysql": None},
    {"aliases": ["iso-8859-15", "iso8859_15"], "mysql": None},
    {"aliases": ["cp1361", "johab", "ms1361"], "mysql": None},
    {"aliases": ["koi8_r"], "mysql": "koi8r"},
    {"aliases": ["koi8_u"], "mysql": "koi8u"},
    {"aliases": ["mac_cyrillic", "maccyrillic"], "mysql": None},
    {"aliases": ["mac_greek", "macgreek"], "mysql": None},
    {"aliases": ["mac_iceland", "maciceland"], "mysql": None},
    {"aliases": ["mac_latin2", "maclatin2", "maccentraleurope"], "mysql": "macce"},
    {"aliases": ["mac_roman", "macroman"], "mysql": "macroman"},
    {"aliases": ["mac_turkish", "macturkish"], "mysql": None},
    {"aliases": ["ptcp154", "csptcp154", "pt154", "cp154", "cyrillic-asian"], "mysql": None},
    {"aliases": ["shiftjis", "shift_jis", "csshiftjis", "sjis", "s_jis"], "mysql": "sjis"},
    {"aliases": ["shiftjis2004", "shift_jis_2004", "sjis_2004", "sjis2004"], "mysql": "sjis"},
    {"aliases": ["shiftjisx0213", "shift_jisx0213", "sjisx0213", "s_jisx0213"], "mysql": None},
    {"aliases": ["utf-16", "utf_16", "U16", "utf16"], "mysql": "utf16"},
    {"aliases": ["utf-16-be", "utf_16_be", "UTF-16BE"], "mysql": None},
    {"aliases": ["utf-16-le", "utf_16_le", "UTF-16LE"], "mysql": "utf16le"},
    {"aliases": ["utf-7", "utf_7", "U7"], "mysql": None},
    {"aliases": ["utf-8", "utf_8", "U8", "UTF", "utf8"], "mysql": "utf8"},
]

GUI_ENCODINGS = [{"label": e["aliases"][0], "mysql": e["mysql"] is not None} for e in PY_ENCODINGS]

MYSQL_ENCODINGS = {}
for enc in PY_ENCODINGS:
    if enc["mysql"]:
        for alias in enc["aliases"]:
            MYSQL_ENCODINGS[alias] = enc["mysql"]

regex_or_extensions = "|".join("\\.{}$".format(ext) for ext in EXTENSIONS)
regex_extension_case_insensitive = re.compile(regex_or_extensions, re.IGNORECASE)
regex_extension = re.compile(regex_or_extensions)

regex_version = re.compile(r"^([>=<][>=<]?)\s*(\d\d?.\d\d?.\d\d?$)")
regex_name_forbidden_chars = re.compile(r"[^a-zA-Z0-9_-]")
good_name_human_readable = "[-_@~]"
regex_good_name_str = "^(?![xX][mM][lL])[a-zA-Z_][a-zA-Z0-9@_~-]*$"
regex_good_name = re.compile(regex_good_name_str)

regex_all_params = re.compile(r":([\w\$]+)(?![:\w\$])", re.UNICODE)
regex_excluded_params = re.compile(r"[:\w\$\x5c]:([\w\$]+)(?![:\w\$])", re.UNICODE)

ID_MAX_LEN = 128
PASSWORD_MAX_LEN = 256
APIKEY_MAX_LEN = 128
DESC_MAX_LEN = 4096
EMAIL_MAX_LEN = 1024

MAX_HEADER_LEN = 2000
DEFAULT_SEPARATOR = ","
ALT_SEPARATOR = "^"
DEFAULT_WILDCARD = "*"

push_pull_semaphore = threading.RLock()


class ConnectStatus:
    """Class attribute which indicate database connection state while reflecting."""

    ON = "Connected"
    OFF = "Disconnected"
    CONNECTING = "Connecting"
    FAILED = "Failed"


class AttrType:
    """Class attribute which identifies types of object attributes.

    It's needed by renderer to distinguish between columns,
    many-to-one relation and one-to-many relation.

    Used by IModel.get_attr_type method.

    """

    COLUMN = 1
    TOONE = 2
    TOMANY = 3


class TableReflectStatus:
    """Class attributes which indicate reflection state of a table."""

    LISTED = 0
    REFLECTED = 1
    MAPPED = 2
    FAILED = 3


USERFRIENDLY_DBTYPES = {
    "mssql": "Microsoft SQL Server",
    "oracle": "Oracle",
    "db2": "DB2",
    "databricks": "Databricks",
    "snowflake": "Snowflake",
    "postgresql": "PostgreSQL",
    "mysql": "MySQL",
    "mariadb": "MariaDB",
    "sqlite": "SQLite",
    "sqlcipher": "SQLCipher",
}

DEFAULT_AUTH_CFG = {
    "authentication_policies": {
        "jwt": {"enabled": False, "priority": 10, "gui": {"visible": True}, "identity_providers": None},
        "login_form": {"enabled": True, "priority": 20, "gui": {"visible": True}},
        "apikey": {"enabled": True, "priority": 10, "appid_name": "appid", "apikey_name": "apikey",
                   "gui": {"visible": False}},
        "basic": {"enabled": False, "priority": 30},
        "cookie": {"enabled": True, "priority": 50},
    }
}

__test__ = {}
