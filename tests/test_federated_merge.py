"""merge_federated: the in-memory hash join of fetch-unit results."""

import gc
import json
import pathlib

import pytest
from hypothesis import given, settings

import kelvara_py
from hypothesis import strategies as st


def edge(rel, local, foreign, key="1", cardinality="many", path=(), **extra):
    return {"rel": rel, "local": local, "foreign": foreign, "key": key, "cardinality": cardinality,
            "path": list(path), "parent": "0", **extra}


def plan(*edges, units=None, cap=None):
    n = units if units is not None else len(edges) + 1
    p = {"kind": "federated", "sources": [{"key": str(i)} for i in range(n)], "join": {"type": "hash", "edges": list(edges)}}
    if cap is not None:
        p["maxRowsPerSource"] = cap
    return p


def test_many_and_one_edges_attach_in_row_order(reg):
    users = [{"_id": 1, "name": "a"}, {"_id": 2, "name": "b"}, {"_id": 3, "name": "c"}]
    posts = [{"_id": "p1", "uid": 2}, {"_id": "p2", "uid": 1}, {"_id": "p3", "uid": 2}]
    got = reg.merge_federated(plan(edge("posts", "_id", "uid")), [users, posts])
    assert got == [
        {"_id": 1, "name": "a", "posts": [{"_id": "p2", "uid": 1}]},
        {"_id": 2, "name": "b", "posts": [{"_id": "p1", "uid": 2}, {"_id": "p3", "uid": 2}]},
        {"_id": 3, "name": "c", "posts": []},
    ]
    one = reg.merge_federated(plan(edge("author", "uid", "_id", cardinality="one")), [posts, users])
    assert [p["author"]["name"] for p in one] == ["b", "a", "b"]
    assert reg.merge_federated(plan(edge("author", "uid", "_id", cardinality="one")), [[{"uid": 9}], users]) == [
        {"uid": 9, "author": None}
    ]


def test_related_row_shared_by_parents_is_a_copy_per_parent(reg):
    posts = [{"_id": "p1", "uid": 1}, {"_id": "p2", "uid": 1}]
    users = [{"_id": 1, "tags": ["x"]}]
    got = reg.merge_federated(plan(edge("author", "uid", "_id", cardinality="one")), [posts, users])
    got[0]["author"]["tags"].append("y")
    assert got[1]["author"] == {"_id": 1, "tags": ["x"]}
    assert users == [{"_id": 1, "tags": ["x"]}]  # the caller's rows are not touched


def test_nested_edge_looks_into_rows_attached_by_the_shorter_path(reg):
    posts = [{"_id": "p1", "uid": 1}]
    users = [{"_id": 1, "org": "o1"}]
    orgs = [{"_id": "o1", "name": "Org"}]
    p = plan(edge("author", "uid", "_id", key="1", cardinality="one"),
             edge("company", "org", "_id", key="2", cardinality="one", path=["author"]))
    assert reg.merge_federated(p, [posts, users, orgs]) == [
        {"_id": "p1", "uid": 1, "author": {"_id": 1, "org": "o1", "company": {"_id": "o1", "name": "Org"}}}
    ]


@pytest.mark.parametrize(
    "local, foreign, meets",
    [
        ({"$oid": "65f0aa"}, "65f0aa", True),  # an object id meets its hex text
        ("65f0aa", {"$oid": "65f0aa"}, True),
        (1, 1.0, True),  # numbers meet by value
        (2**40, float(2**40), True),
        (1, "1", False),  # but never a string
        (None, "null", False),
        (True, "true", False),
        (True, 1, False),
        (0, False, False),
        ([1, 2], "[1,2]", False),
    ],
)
def test_join_keys_meet_only_within_their_type(reg, local, foreign, meets):
    got = reg.merge_federated(plan(edge("r", "l", "f")), [[{"l": local}], [{"f": foreign}]])
    assert got[0]["r"] == ([{"f": foreign}] if meets else [])


# Cases the core's merge of JSON values runs too (tests/cpp): the two
# instances of the join must hand back the same documents.
SHARED_CASES = json.loads((pathlib.Path(__file__).parent / "cpp" / "federated_merge_cases.json").read_text())


@pytest.mark.parametrize("case", SHARED_CASES, ids=lambda c: c["case"][:60])
def test_cases_shared_with_the_core_merge(reg, case):
    got = reg.merge_federated(case["plan"], case["results"])
    # Compared as text: keys in order, and 1 apart from 1.0.
    assert json.dumps(got) == json.dumps(case["want"])


class Named:
    """A dict key whose str() is the host's own code."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


@pytest.mark.parametrize(
    "row, foreign",
    [
        ({"f": (2, 1)}, "f"),  # a tuple is an array: each element is a key
        ({"f": (1,)}, "f"),
        ({3: 1}, "3"),  # a key that is not a str is named by its str()
        ({1.5: 1, "a": 0}, "1.5"),
        ({True: 1}, "True"),
        ({Named("uid"): 1, "uid2": 0}, "uid"),
    ],
)
def test_related_rows_are_read_as_the_conversion_reads_them(reg, row, foreign):
    as_converted = reg.merge_federated(plan(units=1), [[row]])[0]
    got = reg.merge_federated(plan(edge("r", "l", foreign)), [[{"l": 1}, {"l": 7}], [row]])
    assert got == [{"l": 1, "r": [as_converted]}, {"l": 7, "r": []}]


def test_values_documents_hold_as_null_meet_null(reg):
    children = [{"f": float("nan"), "i": 0}, {"f": float("inf"), "i": 1}, {"f": -float("inf"), "i": 2},
                {"f": None, "i": 3}, {"i": 4}, {"f": 0, "i": 5}]
    got = reg.merge_federated(plan(edge("r", "l", "f")), [[{"l": None}, {"l": float("nan")}], children])
    nulls = [{"f": None, "i": i} for i in range(4)] + [{"i": 4}]
    assert got == [{"l": None, "r": nulls}, {"l": None, "r": nulls}]


def test_array_local_field_joins_each_element(reg):
    posts = [{"_id": "p", "tagIds": [3, 1, 9]}]
    tags = [{"_id": 1, "n": "a"}, {"_id": 2, "n": "b"}, {"_id": 3, "n": "c"}]
    got = reg.merge_federated(plan(edge("tags", "tagIds", "_id")), [posts, tags])
    # related rows in their own order, as a lookup returns them
    assert got[0]["tags"] == [{"_id": 1, "n": "a"}, {"_id": 3, "n": "c"}]
    one = reg.merge_federated(plan(edge("tag", "tagIds", "_id", cardinality="one")), [posts, tags])
    assert one[0]["tag"] == {"_id": 1, "n": "a"}


def test_array_foreign_field_matches_its_members(reg):
    users = [{"_id": 1}, {"_id": 2}]
    groups = [{"g": "x", "members": [1, 2]}, {"g": "y", "members": [2, 2]}]
    got = reg.merge_federated(plan(edge("groups", "_id", "members")), [users, groups])
    assert [[g["g"] for g in u["groups"]] for u in got] == [["x"], ["x", "y"]]


def test_strip_removes_join_fields_after_every_edge(reg):
    posts = [{"_id": "p", "secretUid": 1}]
    users = [{"_id": 1, "hiddenKey": "k", "name": "a"}]
    e = edge("author", "secretUid", "_id", cardinality="one", strip=["local"])
    assert reg.merge_federated(plan(e), [posts, users]) == [{"_id": "p", "author": {"_id": 1, "hiddenKey": "k", "name": "a"}}]
    e = edge("posts", "_id", "secretUid", strip=["foreign"])
    assert reg.merge_federated(plan(e), [users, posts]) == [
        {"_id": 1, "hiddenKey": "k", "name": "a", "posts": [{"_id": "p"}]}
    ]


def test_rows_come_back_as_the_conversion_returns_values(reg):
    users = [{"b": float("nan"), "a": 2**70, "t": (1, 2), 3: "x", "_id": 1}]
    got = reg.merge_federated(plan(edge("r", "_id", "f")), [users, [{"f": 1, "z": float("inf")}]])
    assert got == [{"_id": 1, "3": "x", "a": float(2**70), "b": None, "r": [{"f": 1, "z": None}], "t": [1, 2]}]
    assert list(got[0]) == ["3", "_id", "a", "b", "r", "t"]  # keys in byte order
    with pytest.raises(TypeError):
        reg.merge_federated(plan(units=1), [[{"a": {1, 2}}]])


def test_empty_plan_merges_to_no_documents(reg):
    assert reg.merge_federated({"sources": [], "join": {"edges": []}}, []) == []


def test_row_cap_is_inclusive_and_defaults_to_100000(reg):
    assert reg.merge_federated(plan(units=1, cap=2), [[{}, {}]]) == [{}, {}]
    with pytest.raises(RuntimeError) as e:
        reg.merge_federated(plan(units=2, cap=2), [[{}], [{}, {}, {}]])
    assert str(e.value) == "第 1 个取数单元返回 3 行，超过联邦内存 join 上限 2（拒绝静默全表拉取）"
    assert len(reg.merge_federated(plan(units=1), [[{}] * 100000])) == 100000
    with pytest.raises(RuntimeError, match="上限 100000"):
        reg.merge_federated(plan(units=1), [[{}] * 100001])


@pytest.mark.parametrize(
    "p, results, message",
    [
        ({}, [], "联邦计划缺少 sources"),
        ({"sources": {}}, [], "联邦计划缺少 sources"),
        (plan(units=2), [[]], "联邦结果数与取数单元数不一致: results = 1, sources = 2"),
        (plan(units=2), [[], {}], "第 1 个取数单元的结果必须是数组"),
        (plan({"rel": "r", "key": "1"}), [[], []], "非法 join 边：缺少 rel / cardinality"),
        (plan({"cardinality": "one", "key": "1"}), [[], []], "非法 join 边：缺少 rel / cardinality"),
        (plan(edge("r", "a", "b", key="7")), [[], []], "join 边引用了不存在的取数单元 key: 7"),
    ],
)
def test_refusals(reg, p, results, message):
    with pytest.raises(RuntimeError) as e:
        reg.merge_federated(p, results)
    assert str(e.value) == message


scalars = st.one_of(st.none(), st.booleans(), st.integers(-3, 3), st.sampled_from(["1", "a", "null", "true"]))


@settings(max_examples=150, deadline=None)
@given(parents=st.lists(scalars, max_size=8), children=st.lists(scalars, max_size=12))
def test_hash_join_agrees_with_a_typed_nested_loop(parents, children):
    reg = kelvara_py.Registry()

    def same(a, b):
        return type(a) is type(b) and a == b

    ps = [{"i": i, "l": v} for i, v in enumerate(parents)]
    cs = [{"j": j, "f": v} for j, v in enumerate(children)]
    got = reg.merge_federated(plan(edge("r", "l", "f")), [ps, cs])
    want = [dict(p, r=[c for c in cs if same(p["l"], c["f"])]) for p in ps]
    assert got == want


def related_of(parent_key, rows, field):
    """The rows a parent key meets, in list order: keys are the elements of a
    non-empty list, else the value itself, and meet within their type."""

    def keys(v):
        return v if isinstance(v, list) and v else [v]

    def same(a, b):
        return type(a) is type(b) and a == b

    return [r for r in rows if any(same(a, b) for a in keys(parent_key) for b in keys(r.get(field)))]


def attached_objects(got, rel):
    """Every dict and list handed back under rel, to check that none is shared."""
    rows = [d for g in got for d in (g[rel] if isinstance(g[rel], list) else [g[rel]]) if d is not None]
    return rows + [v for d in rows for v in d.values() if isinstance(v, list)]


@pytest.mark.parametrize("cardinality", ["many", "one"])
def test_rows_listed_in_another_order_than_made_join_in_list_order(reg, cardinality):
    import random

    # Rows made in one order and listed shuffled, spread over many pages; some
    # are filed under several keys, some under none.
    made = [{"_id": j, "f": [j % 7, j % 11] if j % 5 == 0 else j % 40, "pad": "x" * (j % 90)} for j in range(3000)]
    made[17]["f"] = None
    children = made[:]
    random.Random(3).shuffle(children)
    parents = [{"_id": k, "l": k} for k in range(45)] + [{"_id": "both", "l": [3, 4]}, {"_id": "again", "l": 3}]
    got = reg.merge_federated(plan(edge("r", "l", "f", cardinality=cardinality)), [parents, children])
    for p, g in zip(parents, got):
        rel = related_of(p["l"], children, "f")
        assert g["r"] == (rel if cardinality == "many" else rel[0] if rel else None)
    objects = attached_objects(got, "r")
    caller = children + [c["f"] for c in children if isinstance(c["f"], list)]
    assert len({id(o) for o in objects + caller}) == len(objects) + len(caller)


def test_parents_sharing_a_key_get_their_own_copies(reg):
    users = [{"_id": 1, "k": 7}, {"_id": 2, "k": 7}]
    posts = [{"_id": "p", "f": 7, "tags": ["x"]}]
    got = reg.merge_federated(plan(edge("posts", "k", "f")), [users, posts])
    got[0]["posts"][0]["tags"].append("y")
    got[0]["posts"][0]["_id"] = "changed"
    assert got[1]["posts"] == [{"_id": "p", "f": 7, "tags": ["x"]}]
    assert posts == [{"_id": "p", "f": 7, "tags": ["x"]}]


def test_only_attached_rows_are_converted(reg):
    # A value the conversion refuses fails the merge where its row is
    # attached, and only there.
    rows = [{"f": 1, "ok": (1, 2)}, {"f": 2, "bad": {1, 2}}, {"f": 1, "bad": {3}}]
    one = plan(edge("r", "l", "f", cardinality="one"))
    many = plan(edge("r", "l", "f"))
    assert reg.merge_federated(one, [[{"l": 1}], rows]) == [{"l": 1, "r": {"f": 1, "ok": [1, 2]}}]
    assert reg.merge_federated(many, [[{"l": 3}], rows]) == [{"l": 3, "r": []}]
    for p, key in ((one, 2), (many, 1)):
        with pytest.raises(TypeError):
            reg.merge_federated(p, [[{"l": key}], rows])


@settings(max_examples=150, deadline=None)
@given(parents=st.lists(st.one_of(scalars, st.lists(scalars, max_size=3)), max_size=8),
       children=st.lists(st.one_of(scalars, st.lists(scalars, max_size=3)), max_size=12),
       one=st.booleans(), data=st.data())
def test_hash_join_agrees_with_a_nested_loop_over_listed_rows(parents, children, one, data):
    reg = kelvara_py.Registry()
    ps = [{"i": i, "l": v} for i, v in enumerate(parents)]
    cs = data.draw(st.permutations([{"j": j, "f": v} for j, v in enumerate(children)]))
    got = reg.merge_federated(plan(edge("r", "l", "f", cardinality="one" if one else "many")), [ps, cs])
    related = [related_of(p["l"], cs, "f") for p in ps]
    assert got == [dict(p, r=(rel[0] if rel else None) if one else rel) for p, rel in zip(ps, related)]
    objects = attached_objects(got, "r")
    caller = cs + [c["f"] for c in cs if isinstance(c["f"], list)]
    assert len({id(o) for o in objects + caller}) == len(objects) + len(caller)


class Wrecker:
    """A dict key whose str() (the conversion calls it) empties the caller's
    result lists, rows and nested values, collects, and fills the freed
    memory with new objects."""

    def __init__(self, text="k", wreck=None):
        self.text, self.wreck, self.junk = text, wreck, []

    def __str__(self):
        if self.wreck is not None:
            wreck, self.wreck = self.wreck, None
            for unit in wreck:
                for row in unit:
                    for v in list(row.values()):
                        if isinstance(v, (dict, list)):
                            v.clear()
                    row.clear()
                unit.clear()
            wreck.clear()
            gc.collect()
            self.junk = [{f"j{i}": [f"x{i}"] * 3, "s": f"{i}" * 8} for i in range(20000)]
        return self.text

    def __hash__(self):
        return 7

    def __eq__(self, other):
        return self is other


def wreck_world(key_at, wrecker):
    """Parents and children (shuffled, made at run time so that every str is
    a heap object), with a dict keyed by `wrecker` placed per key_at."""
    import random

    users = [{"_id": f"u{i}", "name": f"user {i}", "tags": [f"t{i}", f"t{i + 1}"]} for i in range(60)]
    posts = [{"_id": f"p{j}", "uid": f"u{j % 60}", "meta": {"n": j}} for j in range(600)]
    random.Random(5).shuffle(posts)
    if key_at == "child join key":
        posts[300]["uid"] = {wrecker: 1}
    elif key_at == "child join key in a list":
        posts[300]["uid"] = [f"u{7}", {wrecker: 1}, "u8"]
    elif key_at == "child value":
        posts[0]["meta"] = {wrecker: 1}  # the first of its group: a one-edge attaches it
    elif key_at == "root value":
        users[30]["meta"] = {wrecker: 1}
    return users, posts


@pytest.mark.parametrize("key_at", ["child join key", "child join key in a list", "child value", "root value"])
@pytest.mark.parametrize("cardinality", ["many", "one"])
def test_host_code_that_wrecks_the_results_mid_merge_is_harmless(reg, key_at, cardinality):
    # The join runs the key's str() while it holds the caller's rows; the
    # documents must be those of the data as passed.
    p = plan(edge("posts", "_id", "uid", cardinality=cardinality))
    want = reg.merge_federated(p, list(wreck_world(key_at, Wrecker())))
    results = []
    results.extend(wreck_world(key_at, Wrecker(wreck=results)))
    got = reg.merge_federated(p, results)
    assert results == []  # the wrecker did run
    assert got == want


def test_lookup_that_runs_host_code_does_not_crash(reg):
    # A row key equal in hash to the join field runs its __eq__ when the
    # field is looked up; emptying everything there may change what is
    # read, but never reads freed memory.
    results = []

    class Collider:
        def __hash__(self):
            return hash("uid")

        def __eq__(self, other):
            for unit in results:
                for row in unit:
                    row.clear()
                unit.clear()
            results.clear()
            gc.collect()
            junk.extend({f"j{i}": f"{i}" * 5} for i in range(5000))
            return False

    junk = []
    users = [{"_id": f"u{i}"} for i in range(40)]
    posts = [{"_id": f"p{j}", "uid": f"u{j % 40}"} for j in range(400)]
    posts[100] = {Collider(): 1, **posts[100]}  # met first when "uid" is looked up
    results.extend([users, posts])
    try:
        got = reg.merge_federated(plan(edge("posts", "_id", "uid")), results)
    except Exception:
        return
    assert [u["_id"] for u in got] == [f"u{i}" for i in range(40)]


def test_values_that_contain_themselves_are_refused(reg):
    loop = []
    loop.append(loop)
    tree = {"a": 1}
    tree["self"] = tree
    for value in (loop, tree):
        with pytest.raises(RecursionError):
            reg.merge_federated(plan(units=1), [[{"v": value}]])
        with pytest.raises(RecursionError):
            reg.merge_federated(plan(edge("r", "l", "f")), [[{"l": 1}], [{"f": 1, "v": value}]])


def test_subclassed_rows_and_keys_merge_as_their_plain_values(reg):
    # Values of other types than the plain ones take the careful way; the
    # documents are those of the plain values.
    class S(str):
        pass

    class D(dict):
        pass

    def world(s, d):
        users = [d(_id=s("u1"), name="a"), {"_id": "u2", "m": d({3: (1, 2)})}]
        posts = [{"uid": "u1", "t": (1, 2)}, d(uid=s("u2")), {"uid": ["u1", s("u2")]}]
        return [users, posts]

    for p in (plan(edge("posts", "_id", "uid")), plan(edge("post", "_id", "uid", cardinality="one"))):
        got = reg.merge_federated(p, world(S, D))
        assert got == reg.merge_federated(p, world(str, dict))
        assert [list(d) for d in got] == [["_id", "name", p["join"]["edges"][0]["rel"]], ["_id", "m", p["join"]["edges"][0]["rel"]]]
