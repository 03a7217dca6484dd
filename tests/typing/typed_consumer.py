"""How the server reads the constants from typed code (checked with mypy --strict)."""
from __future__ import annotations

import re
import threading
from typing import TYPE_CHECKING

from norvane import constants as c

if TYPE_CHECKING:
    from norvane.constants import EncodingEntry, GuiEncodingChoice


def mysql_charset(alias: str) -> str | None:
    return c.MYSQL_ENCODINGS.get(alias)


def labels() -> list[str]:
    choices: list[GuiEncodingChoice] = c.GUI_ENCODINGS
    return [choice["label"] for choice in choices if choice["mysql"]]


def first_alias(entry: EncodingEntry) -> str:
    return entry["aliases"][0]


def good_name(name: str) -> bool:
    return len(name) <= c.ID_MAX_LEN and c.regex_good_name.match(name) is not None


def params(query: str) -> list[str]:
    found: list[str] = c.regex_all_params.findall(query)
    return found


def version_parts(text: str) -> tuple[str, str] | None:
    m: re.Match[str] | None = c.regex_version.match(text)
    return (m.group(1), m.group(2)) if m else None


def apikey_name() -> str:
    return c.DEFAULT_AUTH_CFG["authentication_policies"]["apikey"]["apikey_name"]


def jwt_visible() -> bool:
    return c.DEFAULT_AUTH_CFG["authentication_policies"]["jwt"]["gui"]["visible"]


def priorities() -> dict[str, int]:
    policies = c.DEFAULT_AUTH_CFG["authentication_policies"]
    return {"jwt": policies["jwt"]["priority"], "cookie": policies["cookie"]["priority"]}


def states() -> tuple[str, int, int]:
    return c.ConnectStatus.ON, c.AttrType.TOMANY, c.TableReflectStatus.MAPPED


def with_lock() -> int:
    lock = c.push_pull_semaphore
    with lock:
        return threading.get_ident()


def display(dbtype: str) -> str:
    return c.USERFRIENDLY_DBTYPES.get(dbtype, dbtype)


def methods() -> tuple[str, str, str, str]:
    return c.STD_HTTP_METHODS


def separators() -> str:
    return c.DEFAULT_SEPARATOR + c.ALT_SEPARATOR + c.DEFAULT_WILDCARD + c.regex_or_extensions
