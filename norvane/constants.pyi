"""Module with application wide common elements.

Static, regex, useful classes.

"""

import logging as logging
import re as re
import threading as threading
from typing import Dict, Final, List, Optional, Tuple, TypedDict, type_check_only

# Shapes of the catalogue and configuration entries (for type checkers only).

@type_check_only
class EncodingEntry(TypedDict):
    aliases: List[str]
    mysql: Optional[str]

@type_check_only
class GuiEncodingChoice(TypedDict):
    label: str
    mysql: bool

@type_check_only
class GuiSettings(TypedDict):
    visible: bool

@type_check_only
class JwtPolicy(TypedDict):
    enabled: bool
    priority: int
    gui: GuiSettings
    identity_providers: None

@type_check_only
class LoginFormPolicy(TypedDict):
    enabled: bool
    priority: int
    gui: GuiSettings

@type_check_only
class ApikeyPolicy(TypedDict):
    enabled: bool
    priority: int
    appid_name: str
    apikey_name: str
    gui: GuiSettings

@type_check_only
class PlainPolicy(TypedDict):
    enabled: bool
    priority: int

@type_check_only
class AuthenticationPolicies(TypedDict):
    jwt: JwtPolicy
    login_form: LoginFormPolicy
    apikey: ApikeyPolicy
    basic: PlainPolicy
    cookie: PlainPolicy

@type_check_only
class AuthConfig(TypedDict):
    authentication_policies: AuthenticationPolicies

log: Final[logging.Logger]

STD_HTTP_METHODS: Final[Tuple[str, str, str, str]]
EXTENSIONS: Final[List[str]]
MIME_TYPES: Final[List[str]]

querydef_permissions: Final[List[str]]
userdef_permissions: Final[List[str]]
dbdef_permissions: Final[List[str]]

RESERVED_URL_PARAMS: Final[List[str]]

PY_ENCODINGS: Final[List[EncodingEntry]]
GUI_ENCODINGS: Final[List[GuiEncodingChoice]]
MYSQL_ENCODINGS: Final[Dict[str, str]]
# Left by the loop that fills MYSQL_ENCODINGS: the last entry and alias.
enc: EncodingEntry
alias: str

regex_or_extensions: Final[str]
regex_extension_case_insensitive: Final[re.Pattern[str]]
regex_extension: Final[re.Pattern[str]]

regex_version: Final[re.Pattern[str]]
regex_name_forbidden_chars: Final[re.Pattern[str]]
good_name_human_readable: Final[str]
regex_good_name_str: Final[str]
regex_good_name: Final[re.Pattern[str]]

regex_all_params: Final[re.Pattern[str]]
regex_excluded_params: Final[re.Pattern[str]]

ID_MAX_LEN: Final[int]
PASSWORD_MAX_LEN: Final[int]
APIKEY_MAX_LEN: Final[int]
DESC_MAX_LEN: Final[int]
EMAIL_MAX_LEN: Final[int]

MAX_HEADER_LEN: Final[int]
DEFAULT_SEPARATOR: Final[str]
ALT_SEPARATOR: Final[str]
DEFAULT_WILDCARD: Final[str]

push_pull_semaphore: Final[threading.RLock]

class ConnectStatus:
    """Class attribute which indicate database connection state while reflecting."""

    ON: Final[str]
    OFF: Final[str]
    CONNECTING: Final[str]
    FAILED: Final[str]

class AttrType:
    """Class attribute which identifies types of object attributes.

    It's needed by renderer to distinguish between columns,
    many-to-one relation and one-to-many relation.

    Used by IModel.get_attr_type method.

    """

    COLUMN: Final[int]
    TOONE: Final[int]
    TOMANY: Final[int]

class TableReflectStatus:
    """Class attributes which indicate reflection state of a table."""

    LISTED: Final[int]
    REFLECTED: Final[int]
    MAPPED: Final[int]
    FAILED: Final[int]

USERFRIENDLY_DBTYPES: Final[Dict[str, str]]

DEFAULT_AUTH_CFG: Final[AuthConfig]

__test__: Final[Dict[str, object]]
