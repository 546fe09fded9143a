"""Models the write tests share.

Notes are written by editors and by their creators; "secret" only by editors.
Tickets are governed by RBAC: agents may update and remove only open tickets
of their own team. Counters take their ids from the database.
"""

NOTE = {
    "name": "Note",
    "collection": "notes",
    "idPrefix": "n",
    "read": ["creator", "editor"],
    "write": ["creator", "editor"],
    "fields": {
        "title": "string",
        "body": "string",
        "views": "int",
        "tags": "array",
        "meta": "object",
        "secret": {"type": "string", "write": ["editor"]},
        "rank": {"type": "int", "write": ["editor"]},
        "createdBy": "string",
    },
}

TICKET = {
    "name": "Ticket",
    "collection": "tickets",
    "idPrefix": "t",
    "fields": {"team": "string", "state": "string", "title": "string", "createdBy": "string"},
}

TICKET_POLICY = {
    "mode": "overlay",
    "grants": [
        {"role": "agent", "model": "Ticket", "actions": ["read", "insert"]},
        {"role": "agent", "model": "Ticket", "actions": ["update", "remove"], "condition": {"state": "open"}},
    ],
}

COUNTER = {
    "name": "Counter",
    "collection": "counters",
    "timestamps": False,
    "fields": {"_id": {"type": "int", "strategy": "autoincrement"}, "label": "string", "n": "int"},
}

ALICE = {"userId": "alice", "role": "member"}
BOB = {"userId": "bob", "role": "member"}
EDITOR = {"userId": "eve", "role": "editor"}
AGENT = {"userId": "ann", "role": "agent"}


def register_writes(reg):
    reg.set_exempt_roles(["root"])
    reg.set_deny_write_roles(["frozen"])
    for defn in (NOTE, TICKET, COUNTER):
        reg.register(defn)
    reg.set_rbac(TICKET_POLICY)
    return reg
