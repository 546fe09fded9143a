"""A campaign of hostile calls over every public Registry method.

Arbitrary JSON-like values, random and mutated GQL, odd schema definitions,
contexts and RBAC policies, and callbacks that raise, return garbage or call
back into the Registry. Whatever comes in, a call either answers or raises
one of the documented exception types (TypeError, ValueError, RecursionError,
RuntimeError with a message), and a call that fails leaves the Registry as it
found it.

Methods are discovered from the class, so a method added later is attacked
too; its arguments are drawn by parameter name, arbitrary values for names
this file does not know.
"""

import enum
import os
import re
import sys

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kelvara_py

ALLOWED = (TypeError, ValueError, RecursionError, RuntimeError)
# Bounded for the suite; KELVARA_CAMPAIGN_EXAMPLES runs a longer campaign.
CAMPAIGN = settings(
    max_examples=int(os.environ.get("KELVARA_CAMPAIGN_EXAMPLES", "120")),
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much],
)


class Role(enum.StrEnum):
    ADMIN = "admin"


# Values.

ODD_NAMES = [
    "User", "Post", "Comment", "", "_id", "createdBy", "a.b", "$where", "$x", 'q"uote', "it's", "a\x00b",
    "\x00", "über", "名", "__core_owner__", "__proto__", "x" * 300, " ", "a b", "{", "@c", "creator", "*",
]
names = st.one_of(st.sampled_from(ODD_NAMES), st.text(max_size=8))
scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(min_value=-(2**70), max_value=2**70),
    st.sampled_from([0, -1, 2**63, 2**64, 10**400, 1.0, -0.0]),
    st.floats(allow_nan=True, allow_infinity=True),
    names,
)
json_like = st.recursive(
    scalars,
    lambda inner: st.one_of(
        st.lists(inner, max_size=4),
        st.lists(inner, max_size=3).map(tuple),
        st.dictionaries(names, inner, max_size=4),
    ),
    max_leaves=16,
)


def nested(depth, leaf=None):
    value = leaf
    for i in range(depth):
        value = [value] if i % 2 else {"d": value}
    return value


deep = st.integers(min_value=sys.getrecursionlimit() - 50, max_value=sys.getrecursionlimit() + 200).map(nested)
garbage = st.one_of(
    json_like,
    st.sets(st.integers(), max_size=2),
    st.binary(max_size=4),
    st.just(object()),
    st.just(Role.ADMIN),
    st.just(10**400),
    deep,
    st.dictionaries(names, st.one_of(json_like, st.just({1, 2})), max_size=3),
)


def now_and_then(strategy, odd=garbage):
    """`strategy`, and once in eight draws something that does not convert."""
    return st.integers(0, 7).flatmap(lambda i: odd if i == 0 else strategy)


values = now_and_then(json_like)

# GQL.

VALID_GQL = [
    "User { name }",
    "User($condition: @c, $sort: @s, $skip: @k, $limit: @n) { name, email, posts { title } }",
    "User { name, contact, postCount, posts($sort: @s, $limit: @n) { title, author { name } } }",
    "Post($pipeline: @p, $condition: @c) { title }",
    "Post { title, note, author { name, contact }, comments($condition: @c) { body } }",
    "User($group: @g, $having: @h) { name }",
    "Post { title, meta { lang }, meta.lang }",
]
GQL_PIECES = ["{", "}", "(", ")", ",", ":", "$", "@", " ", "\n", "User", "Post", "name", "$condition", "@c",
              "$limit", "@n", "#", '"', "\x00", "é", "posts", "{ }", "@", "$$"]


@st.composite
def mutated_gql(draw):
    text = draw(st.sampled_from(VALID_GQL))
    for _ in range(draw(st.integers(1, 4))):
        at = draw(st.integers(0, len(text)))
        op = draw(st.sampled_from(["insert", "delete", "replace"]))
        piece = draw(st.sampled_from(GQL_PIECES))
        if op == "insert":
            text = text[:at] + piece + text[at:]
        elif op == "delete":
            text = text[:at] + text[at + draw(st.integers(1, 5)):]
        else:
            text = text[:at] + piece + text[at + 1:]
    return text


gql_text = st.one_of(
    st.sampled_from(VALID_GQL),
    mutated_gql(),
    st.lists(st.sampled_from(GQL_PIECES), max_size=12).map("".join),
    st.text(max_size=30),
    st.just("User " + "{ posts " * 40 + "}" * 41),
)
params = st.one_of(
    st.fixed_dictionaries(
        {},
        optional={k: values for k in ["c", "s", "k", "n", "p", "g", "h", "page", "pageSize"]},
    ),
    values,
)

# Contexts, policies, definitions.

contexts = st.one_of(
    st.none(),
    st.just(kelvara_py.system_context()),
    st.fixed_dictionaries(
        {},
        optional={
            "userId": st.one_of(names, json_like),
            "roles": st.one_of(st.lists(names, max_size=3), json_like),
            "role": st.one_of(names, json_like),
            "internal": json_like,
        },
    ),
    values,
)
grants = st.fixed_dictionaries(
    {},
    optional={
        "role": names,
        "model": st.one_of(st.sampled_from(["*", "User", "Post"]), names),
        "actions": st.one_of(st.lists(st.sampled_from(["read", "insert", "update", "remove", "write", "x"]),
                                      max_size=3), values),
        "readFields": st.one_of(st.lists(names, max_size=3), values),
        "writeFields": st.one_of(st.lists(names, max_size=3), values),
        "ownerOnly": json_like,
        "condition": st.one_of(st.dictionaries(names, scalars, max_size=2), values),
    },
)
policies = st.one_of(
    st.fixed_dictionaries(
        {},
        optional={
            "mode": st.one_of(st.sampled_from(["overlay", "enforce"]), values),
            "roles": st.one_of(st.dictionaries(names, json_like, max_size=3), values),
            "grants": st.one_of(st.lists(grants, max_size=3), values),
        },
    ),
    values,
)
FN_REFS = ["f_raise", "f_garbage", "f_reenter", "f_value", "f_deep", "f_missing"]
field_defs = st.one_of(
    st.sampled_from(["string", "int", "number", "boolean", "object", "array", "weird", ""]),
    st.fixed_dictionaries(
        {},
        optional={
            "type": st.one_of(st.sampled_from(["string", "object", "array"]), values),
            "read": st.one_of(st.lists(st.sampled_from(["creator", "admin", "reader", ""]), max_size=2), values),
            "write": st.one_of(st.lists(names, max_size=2), values),
            "default": values,
            "fields": values,
        },
    ),
    values,
)
relation_defs = st.one_of(
    st.fixed_dictionaries(
        {"model": st.one_of(st.sampled_from(["User", "Post", "Comment"]), names)},
        optional={
            "type": st.one_of(st.just("one"), values),
            "localField": names,
            "foreignField": names,
            "read": st.one_of(st.lists(names, max_size=2), values),
        },
    ),
    values,
)
compute_defs = st.one_of(
    st.fixed_dictionaries(
        {},
        optional={
            "fn": json_like,
            "asyncFn": json_like,
            "fnRef": st.one_of(st.sampled_from(FN_REFS), names),
            "depends": st.one_of(st.lists(st.one_of(names, st.just("author { name }"), st.just("posts {")),
                                          max_size=3), values),
            "agg": st.one_of(st.dictionaries(st.sampled_from(["$count", "$sum", "$median", "x"]), names,
                                             max_size=2), values),
            "read": st.one_of(st.lists(names, max_size=2), values),
            "type": values,
        },
    ),
    values,
)
definitions = st.one_of(
    st.fixed_dictionaries(
        {"name": names},
        optional={
            "collection": st.one_of(st.sampled_from(["users", "posts_deleted", "comments", "UserDeleted"]), names),
            "fields": st.one_of(st.dictionaries(names, field_defs, max_size=4), values),
            "relations": st.one_of(st.dictionaries(names, relation_defs, max_size=3), values),
            "computes": st.one_of(st.dictionaries(names, compute_defs, max_size=3), values),
            "read": st.one_of(st.lists(names, max_size=2), values),
            "write": st.one_of(st.lists(names, max_size=2), values),
            "timestamps": json_like,
            "datasource": values,
            "namespace": values,
        },
    ),
    values,
)
name_lists = st.one_of(st.lists(names, max_size=3), st.lists(names, max_size=3).map(tuple), garbage, names)


def postprocess_for(gql):
    return st.fixed_dictionaries(
        {"ast": st.one_of(st.fixed_dictionaries({"model": st.sampled_from(["User", "Post"]),
                                                 "fields": st.one_of(st.lists(names, max_size=3), values)},
                                                optional={"relations": values, "params": values}), values)},
        optional={"inject": values},
    )


postprocesses = st.one_of(st.none(), postprocess_for(None), values)
items = now_and_then(st.lists(st.one_of(st.dictionaries(names, json_like, max_size=4), json_like), max_size=4))

BY_PARAMETER = {
    "gql": gql_text,
    "params": params,
    "ctx": contexts,
    "model": st.one_of(st.sampled_from(["User", "Post", "Comment", "User_archive"]), names),
    "name": st.one_of(st.sampled_from(["User", "Post"]), names),
    "schema_name": st.one_of(st.sampled_from(["User", "Post"]), names),
    "defn": definitions,
    "roles": name_lists,
    "items": items,
    "postprocess": postprocesses,
    "inject_info": values,
    "fn_ref": st.one_of(st.sampled_from(FN_REFS), names),
    "require": st.one_of(st.booleans(), values),
    "closed": st.one_of(st.booleans(), values),
    "profile": st.one_of(st.sampled_from(["standard", "text2query", "Standard"]), values),
    "action": st.one_of(st.sampled_from(["read", "insert", "update", "remove", "write"]), values),
    "total": st.one_of(st.floats(allow_nan=True), st.integers(), values),
    "callback": st.sampled_from(["raise", "garbage", "reenter", "echo", "deep", "not callable"]),
}


# The world every campaign starts from.


def world():
    reg = kelvara_py.Registry()
    reg.register(
        {
            "name": "User",
            "collection": "users",
            "fields": {"name": "string", "email": {"type": "string", "read": ["admin"]}},
            "relations": {"posts": {"model": "Post", "foreignField": "authorId"}},
            "computes": {
                "contact": {"fn": True, "fnRef": "f_value", "depends": ["email"]},
                "postCount": {"agg": {"$count": "posts"}},
            },
        }
    )
    reg.register(
        {
            "name": "Post",
            "collection": "posts",
            "read": ["creator", "editor"],
            "fields": {"title": "string", "note": {"type": "string", "read": ["creator"]}, "authorId": "string",
                       "meta": {"type": "object", "fields": {"lang": "string"}}},
            "relations": {
                "author": {"model": "User", "type": "one", "localField": "authorId", "foreignField": "_id"},
                "comments": {"model": "Comment", "foreignField": "postId"},
            },
            "computes": {"score": {"fn": True, "fnRef": "f_raise"}, "blurb": {"asyncFn": True, "depends": ["author { name }"]}},
        }
    )
    reg.register({"name": "Comment", "collection": "comments", "fields": {"body": "string", "postId": "string"},
                  "computes": {"odd": {"fn": True, "fnRef": "f_garbage"}, "again": {"fn": True, "fnRef": "f_reenter"}}})
    reg.set_exempt_roles(["root"])
    reg.set_deny_write_roles(["frozen"])
    reg.set_rbac({"grants": [{"role": "editor", "model": "Post", "actions": ["read"], "condition": {"status": "ok"}}]})

    def raising(doc):
        raise ValueError("boom")

    garbage_values = [{1, 2}, object(), b"x", 10**400, nested(sys.getrecursionlimit() + 50)]

    def returns_garbage(doc):
        returns_garbage.n += 1
        return garbage_values[returns_garbage.n % len(garbage_values)]

    returns_garbage.n = 0

    def reenter(doc):
        # Reading methods may be called back; changing ones are refused.
        reg.plan_query("User { name }")
        reg.register({"name": "Sneaky"})

    reg.set_fn("f_raise", raising)
    reg.set_fn("f_garbage", returns_garbage)
    reg.set_fn("f_reenter", reenter)
    reg.set_fn("f_value", lambda doc: doc)
    reg.set_fn("f_deep", lambda doc: nested(sys.getrecursionlimit() + 50))
    return reg


PROBE_CONTEXTS = [None, {}, {"userId": "u1"}, {"role": "root"}, {"role": "editor", "userId": "u2"},
                  {"roles": ["admin", "frozen"]}, {"role": "a"}]


def observe(call):
    try:
        return ("ok", call())
    except ALLOWED as e:
        return ("error", type(e).__name__, str(e))


def snapshot(reg):
    """What the Registry answers about its state, switches and rules."""
    models = reg.list()
    state = [models, reg.require_context(), reg.profile(), reg.rbac_enabled()]
    for ctx in PROBE_CONTEXTS:
        state.append(observe(lambda: reg.can_register(ctx)))
        for model in models[:8]:
            state.append([
                observe(lambda: reg.can_read(model, ctx)),
                observe(lambda: reg.can_write(model, ctx)),
                observe(lambda: reg.readable_fields(model, ctx)),
                observe(lambda: reg.writable_fields(model, ctx)),
                observe(lambda: reg.rbac_row_condition(model, "read", ctx)),
                observe(lambda: reg.schema_datasource(model)),
            ])
    state.append(observe(lambda: reg.plan_query("User { name, contact }", None, {"userId": "u1"})))
    return state


def signature(method):
    """Parameter names of a bound method, and which of them are optional."""
    text = method.__nb_signature__[0][0]
    params = text[text.index("(") + 1:text.rindex(") ->")]
    every = re.findall(r"(?:^|, )(\w+)(?=: | =|,|$)", params)
    optional = set(re.findall(r"(?:^|, )(\w+)(?=: [^,]*= )", params))
    return [p for p in every if p != "self"], optional


METHODS = sorted(m for m in dir(kelvara_py.Registry) if not m.startswith("_"))


def hostile_callback(reg, kind):
    """A callback that raises, returns garbage, calls back into the Registry,
    echoes its argument or is not callable at all."""
    if kind == "raise":
        return lambda doc: 1 / 0
    if kind == "garbage":
        return lambda doc: {"x": {1, 2}}
    if kind == "reenter":
        return lambda doc: (reg.plan_query("User { name }"), reg.clear_fns())
    if kind == "deep":
        return lambda doc: nested(sys.getrecursionlimit() + 50)
    if kind == "echo":
        return lambda doc: doc
    return kind


def check_call(reg, name, kwargs):
    if "callback" in kwargs:
        kwargs = {**kwargs, "callback": hostile_callback(reg, kwargs["callback"])}
    before = snapshot(reg)
    try:
        getattr(reg, name)(**kwargs)
    except ALLOWED as e:
        if isinstance(e, RuntimeError):
            assert str(e), f"{name} raised RuntimeError without a message"
        assert snapshot(reg) == before, f"failing {name} changed the Registry"


@st.composite
def calls(draw, methods=METHODS):
    name = draw(st.sampled_from(methods))
    method = getattr(kelvara_py.Registry, name)
    wanted, optional = signature(method)
    kwargs = {}
    for p in wanted:
        if p in optional and draw(st.booleans()):
            continue
        kwargs[p] = draw(BY_PARAMETER.get(p, values))
    return name, kwargs


@CAMPAIGN
@given(st.lists(calls(), min_size=1, max_size=5))
def test_any_method_answers_or_raises_a_documented_error(sequence):
    reg = world()
    for name, kwargs in sequence:
        check_call(reg, name, kwargs)


READING = ["plan_query", "plan_query_one", "plan_query_with_count", "build_pipeline", "process_node",
           "prepare_query", "inject_depends"]


@CAMPAIGN
@given(st.lists(st.one_of(calls(["register", "set_rbac", "set_profile", "set_require_context", "set_exempt_roles"]),
                          calls(READING)), min_size=2, max_size=8))
def test_hostile_configuration_then_queries(sequence):
    reg = world()
    for name, kwargs in sequence:
        check_call(reg, name, kwargs)


@CAMPAIGN
@given(gql_text, params, contexts)
def test_queries_then_finalisation_with_hostile_callbacks(gql, params, ctx):
    reg = world()
    try:
        plan = reg.plan_query(gql, params, ctx)
    except ALLOWED:
        return
    for item in ([{"_id": 1, "title": "t", "createdBy": "u1", "author": {"name": "n", "email": "e"}}],
                 [{"body": "b"}], [None, 3, "x"]):
        before = snapshot(reg)
        try:
            out = reg.prepare_query(plan["postprocess"], item, ctx)
            reg.strip_query(plan["postprocess"], out["items"])
        except ALLOWED as e:
            assert not isinstance(e, RuntimeError) or str(e)
        assert snapshot(reg) == before
