"""Arguments that look almost right: a str where a list of names belongs,
tuples and unconvertible values in the items of prepare_query, and callers
that change their arguments while the call runs."""

import enum
import gc
import sys

import pytest

import kelvara_py


class Role(enum.StrEnum):
    ADMIN = "admin"
    EDITOR = "editor"


@pytest.fixture
def guarded(reg):
    reg.register({"name": "M", "read": ["admin"], "write": ["admin"], "fields": {"a": "string"}})
    return reg


SETTERS = [
    ("set_exempt_roles", lambda reg, roles: reg.set_exempt_roles(roles)),
    ("set_deny_write_roles", lambda reg, roles: reg.set_deny_write_roles(roles)),
    ("set_meta_policy", lambda reg, roles: reg.set_meta_policy(True, roles)),
]


@pytest.mark.parametrize("name, setter", SETTERS)
@pytest.mark.parametrize("roles", [Role.ADMIN, "admin", b"admin", {"admin"}, ["admin", 1], 7, None])
def test_name_list_refuses_anything_but_a_sequence_of_str(guarded, name, setter, roles):
    with pytest.raises(TypeError):
        setter(guarded, roles)


def test_str_enum_member_does_not_become_its_letters(guarded):
    guarded.set_exempt_roles(["root"])
    with pytest.raises(TypeError):
        guarded.set_exempt_roles(Role.ADMIN)
    # The failed call changed nothing: "a" is not exempt, "root" still is.
    assert guarded.can_read("M", {"role": "a"}) is False
    assert guarded.can_read("M", {"role": "root"}) is True

    guarded.set_deny_write_roles(["frozen"])
    with pytest.raises(TypeError):
        guarded.set_deny_write_roles(Role.EDITOR)
    assert guarded.can_write("M", {"roles": ["admin", "e"]}) is True
    assert guarded.can_write("M", {"roles": ["admin", "frozen"]}) is False

    guarded.set_meta_policy(True, ["ops"])
    with pytest.raises(TypeError):
        guarded.set_meta_policy(True, Role.ADMIN)
    assert guarded.can_register({"role": "a"}) is False
    assert guarded.can_register({"role": "ops"}) is True


@pytest.mark.parametrize("roles", [(Role.ADMIN,), [Role.ADMIN], ("admin",)])
def test_sequences_of_str_and_str_members_are_name_lists(guarded, roles):
    guarded.set_exempt_roles(roles)
    assert guarded.can_read("M", {"role": "admin"}) is True
    assert guarded.can_read("M", {"role": "a"}) is False


# prepare_query reads its arguments like every other method.

POSTPROCESS = {"ast": {"model": "M", "fields": ["a", "c"]}, "inject": None}


@pytest.fixture
def computed(reg):
    reg.register({"name": "M", "timestamps": False, "fields": {"a": "string"}, "computes": {"c": {"fn": True}}})
    reg.set_fn("c", lambda doc: doc["a"] * 2)
    return reg


def test_prepare_query_accepts_a_tuple_of_items(computed):
    items = ({"a": "x", "z": 1}, {"a": "y"})
    expected = {"fnRefs": [], "items": [{"a": "x", "c": "xx"}, {"a": "y", "c": "yy"}]}
    assert computed.prepare_query(POSTPROCESS, items) == expected
    assert computed.prepare_query(POSTPROCESS, list(items)) == expected


def deep(n):
    value = {}
    for _ in range(n):
        value = {"d": value}
    return value


@pytest.mark.parametrize(
    "items, error",
    [
        ([{"a": "x"}, {"a": {1, 2}}], TypeError),
        ([{"a": b"x"}], TypeError),
        ({"a": "x"}, TypeError),
        ("items", TypeError),
        (None, TypeError),
        ([deep(sys.getrecursionlimit() + 100)], RecursionError),
    ],
)
@pytest.mark.parametrize("postprocess", [POSTPROCESS, {"inject": None}, {"ast": 3}])
def test_prepare_query_reports_an_argument_error_before_anything_else(computed, items, error, postprocess):
    # The conversion error wins whatever the postprocess holds; the callback never runs.
    calls = []
    computed.set_fn("c", calls.append)
    with pytest.raises(error):
        computed.prepare_query(postprocess, items)
    assert calls == []


@pytest.mark.parametrize(
    "items",
    [
        [{"ghost": {}}, {"a": {1, 2}}],
        [{"ghost": {}}, {"a": "x"}, [deep(sys.getrecursionlimit() + 100)]],
    ],
)
def test_prepare_query_without_callbacks_reports_a_bad_item_before_a_processing_error(reg, items):
    # No callback runs here, so items may stream through; the item that does
    # not convert is still what the caller hears about.
    reg.register({"name": "G", "timestamps": False, "fields": {"a": "string"},
                  "relations": {"ghost": {"model": "Missing", "type": "one"}}})
    postprocess = {"ast": {"model": "G", "fields": ["a"], "relations": {"ghost": {"fields": ["x"]}}}}
    with pytest.raises(RuntimeError, match="^Schema 未注册: Missing$"):
        reg.prepare_query(postprocess, items[:1])
    with pytest.raises((TypeError, RecursionError)):
        reg.prepare_query(postprocess, items)
    with pytest.raises((TypeError, RecursionError)):
        reg.prepare_query({"inject": None}, items)


def test_callback_that_rewrites_the_items_list_does_not_reach_the_call(computed):
    items = [{"a": "x"}, {"a": "y"}, {"a": "z"}]

    def meddle(doc):
        items[:] = [{"a": "evil"}, 5]
        return doc["a"]

    computed.set_fn("c", meddle)
    out = computed.prepare_query(POSTPROCESS, items)
    assert out["items"] == [{"a": a, "c": a} for a in "xyz"]


def _fresh(text, i):
    # A str made at run time, so that nothing but its holders keeps it alive.
    return "".join([text, "-", str(i)]) * 3


def test_callback_that_drops_the_callers_strings_does_not_reach_the_call(computed):
    # The call reads the items' strs without copying them; a callback that
    # empties the caller's dicts and reuses the memory must not change what
    # the call returns.
    items = [{"a": _fresh("value", i), _fresh("k", i): _fresh("extra", i)} for i in range(50)]
    # Equal strs made apart, so that nothing here holds the items' own.
    expected = [{"a": _fresh("value", i), "c": _fresh("value", i)} for i in range(50)]
    ran = []

    def meddle(doc):
        if not ran:
            for d in items:
                d.clear()
            items.clear()
            gc.collect()
            ran.append([_fresh("noise", i) for i in range(5_000)])
        return doc["a"]

    computed.set_fn("c", meddle)
    out = computed.prepare_query(POSTPROCESS, list(items))
    assert out["items"] == expected


def test_strings_handed_back_are_plain_str(computed):
    # A str subclass (a StrEnum member) is read by value and comes back as str.
    items = [{"a": Role.ADMIN, Role.EDITOR: 1}]
    out = computed.prepare_query({"ast": {"model": "M", "fields": ["a"]}, "inject": None}, items)["items"]
    assert out == [{"a": "admin"}]
    assert type(out[0]["a"]) is str
    echoed = computed.filter_writable_data("M", None, {"a": Role.ADMIN, Role.EDITOR: Role.EDITOR})
    assert [type(x) for kv in echoed.items() for x in kv] == [str, str, str, str]


def test_registered_values_outlive_the_callers_strings(reg):
    # A schema keeps its own copy of every str it was given.
    default = _fresh("default", 1)
    schema = {"name": "S", "timestamps": False, "fields": {"note": {"type": "string", "default": default}}}
    reg.register(schema)
    expected = default[:]
    del schema, default
    gc.collect()
    noise = [_fresh("noise", i) for i in range(5_000)]
    out = reg.prepare_query({"ast": {"model": "S", "fields": ["note"]}, "inject": None}, [{}])["items"]
    assert out == [{"note": expected}]
    assert noise
