"""The same queries through the whole host loop (examples/host_loop.py) on the
document database and on SQLite, PostgreSQL and MariaDB: the final documents
must be equal.

One world (tests/blog_fixture.py) is loaded once per engine. Each query runs
planning, translation, execution, restoration, the two-phase protocol where
the plan asks for it, and finalisation. A query without a root sort compares
its documents in id order (neither side promises another); children and
sorted roots compare in the order returned.
"""

import json

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import host_loop
import kelvara_py
from blog_fixture import DATA, EDITOR, MODELS, OWNER, READER, register
from doc_engine import DocEngine

SYSTEM = kelvara_py.system_context()

# (name, gql, params, ctx, registry variant, with_count)
CORPUS = [
    ("plain fields with nulls and absent fields", "User { name, age, nick, vip }", {}, None, "std", False),
    ("json columns at the root", "User { name, profile }", {}, None, "std", False),
    ("to-many join", "User { name, posts { title, views } }", {}, None, "std", False),
    ("to-one join", "Post { title, author { name, nick } }", {}, None, "std", False),
    ("empty relations", "User($condition: @c) { name, posts { title } }", {"c": {"_id": {"$in": ["u3", "u4"]}}},
     None, "std", False),
    ("three levels", "User { name, posts { title, comments { body, author { name } } } }", {}, None, "std", False),
    ("to-many under to-many without declared ids",
     "User { name, posts { title, tags { label } } }", {}, None, "std", False),
    ("joined json fields", "Post { title, meta, labels, comments { body, extra } }", {}, None, "std", False),
    ("joined stored nulls and absent fields", "Post { title, comments { body, note, flag } }", {}, None, "std", False),
    ("children whose one selected number is missing", "Post { title, tags { weight }, comments { score } }", {},
     None, "std", False),
    ("joined nulls two levels down", "User { name, posts { subtitle, tags { note, weight } } }", {}, None, "std",
     False),
    ("per-relation filter", "User { name, posts($condition: @pc) { title, status } }",
     {"pc": {"status": "published"}}, None, "std", False),
    ("per-relation sort with ties", "User { name, posts($sort: @ps) { title, views } }",
     {"ps": {"views": -1}}, None, "std", False),
    ("per-relation limit", "User { name, posts($sort: @ps, $limit: @pl) { title } }",
     {"ps": {"views": 1}, "pl": 2}, None, "std", False),
    ("per-relation skip and limit", "Post { title, comments($sort: @cs, $skip: @ck, $limit: @cl) { body, score } }",
     {"cs": {"score": -1}, "ck": 1, "cl": 2}, None, "std", False),
    ("per-relation skip alone", "Post { title, comments($skip: @ck) { body } }", {"ck": 1}, None, "std", False),
    ("per-relation filter with a page", "User { name, posts($condition: @pc, $sort: @ps, $limit: @pl) { title } }",
     {"pc": {"status": "published"}, "ps": {"subtitle": -1}, "pl": 1}, None, "std", False),
    ("owner condition in a paged join", "Post { title, comments($sort: @cs, $limit: @cl) { body, note } }",
     {"cs": {"note": 1}, "cl": 2}, OWNER, "std", False),
    ("paging at two depths",
     "User { name, posts($sort: @ps, $limit: @pl) { title, comments($sort: @cs, $limit: @cl) { body } } }",
     {"ps": {"views": -1}, "pl": 2, "cs": {"score": 1}, "cl": 1}, None, "std", False),
    ("root filter, sort and tie-breaker", "Post($condition: @c, $sort: @s) { title, views, status }",
     {"c": {"views": {"$gte": 10}}, "s": {"title": 1, "views": -1}}, None, "std", False),
    ("root sort on duplicates with a tie-breaker", "Post($sort: @s) { title, views }",
     {"s": {"_id": 1, "views": -1}}, None, "std", False),
    ("root sort by a relation field", "Post($sort: @s) { title, author { name } }",
     {"s": {"author.name": -1, "title": 1}}, None, "std", False),
    ("root sort through a to-many relation", "User($sort: @s) { name, posts { title } }",
     {"s": {"posts.title": 1, "name": 1}}, None, "std", False),
    ("aggregate computed fields", "User { name, postCount, totalViews, avgViews, maxViews }", {}, None, "std",
     False),
    ("aggregate computed fields over no rows", "Post { title, commentCount, scoreSum, minScore }", {}, None, "std",
     False),
    ("computed fields beside a join", "User { name, postCount, posts { title } }", {}, None, "std", False),
    ("two-phase page", "Post($sort: @s, $skip: @k, $limit: @n) { title, comments { body } }",
     {"s": {"views": -1, "title": 1}, "k": 1, "n": 3}, None, "std", False),
    ("two-phase page with count", "User($sort: @s, $limit: @n) { name, posts { title } }",
     {"s": {"name": 1}, "n": 2, "page": 1, "pageSize": 2}, None, "std", True),
    ("page with count, no relations", "Post($condition: @c, $sort: @s) { title }",
     {"c": {"status": "published"}, "s": {"views": 1, "title": 1}, "page": 0, "pageSize": 2}, None, "std", True),
    ("reader", "Post { title, comments { body } }", {}, READER, "std", False),
    ("owner condition at the root and in joins", "Post { title, comments { body } }", {}, OWNER, "std", False),
    ("owner condition in a nested join", "User { name, posts { title, comments { body } } }", {}, OWNER, "std",
     False),
    ("owner condition with a page", "Post($sort: @s, $limit: @n) { title, comments { body } }",
     {"s": {"title": -1}, "n": 2}, OWNER, "std", False),
    ("rbac row conditions", "User { name, posts { title, comments { body } } }", {}, EDITOR, "rbac", False),
    ("rbac at the root with a count", "Post($sort: @s) { title, status }",
     {"s": {"title": 1}, "page": 0, "pageSize": 10}, EDITOR, "rbac", True),
    ("system context", "Comment($condition: @c) { body, post { title, author { name } } }",
     {"c": {"score": {"$gte": 3}}}, SYSTEM, "std", False),
    ("text2query profile", "Post($condition: @c, $limit: @n) { title, comments { body } }",
     {"c": {"status": "published"}, "n": 5}, READER, "t2q", False),
    ("text2query with a nested limit", "User { name, posts($limit: @pl, $sort: @ps) { title } }",
     {"pl": 1, "ps": {"views": -1}}, READER, "t2q", False),
    ("dotted path in a json column", "User($sort: @s) { name, profile.city }", {"s": {"name": -1}}, None, "std",
     False),
    ("dotted paths in joined json columns", "User { name, posts { title, meta.lang, comments { extra.k } } }", {},
     None, "std", False),
]

# Relation predicates and grouped queries.
CORPUS += [
    ("predicate: filtered count at least", "User($condition: @c) { name }",
     {"c": {"posts": {"$filter": {"status": "published"}, "$count": {"$gte": 2}}}}, None, "std", False),
    ("predicate: anti-join", "User($condition: @c) { name }", {"c": {"posts": {"$exists": False}}}, None, "std", False),
    ("predicate: count of zero keeps parents without rows", "User($condition: @c) { name }",
     {"c": {"posts": {"$count": {"$eq": 0}}}}, None, "std", False),
    ("predicate: fewer than two", "User($condition: @c) { name }", {"c": {"posts": {"$count": {"$lt": 2}}}}, None,
     "std", False),
    ("predicate: count not equal", "Post($condition: @c) { title }", {"c": {"comments": {"$count": {"$ne": 2}}}},
     None, "std", False),
    ("predicate: negated count", "User($condition: @c) { name }",
     {"c": {"$not": {"posts": {"$count": {"$gte": 2}}}}}, None, "std", False),
    ("predicate: negated zero count", "User($condition: @c) { name }",
     {"c": {"$not": {"posts": {"$count": {"$lte": 0}}}}}, None, "std", False),
    ("predicate: nested relation filter", "User($condition: @c) { name }", {"c": {"posts": {"comments.flag": True, "status": "published"}}},
     None, "std", False),
    ("predicate: nested filter in the main form", "User($condition: @c) { name }",
     {"c": {"posts": {"filter": {"status": "published", "comments.score": {"$gte": 5}},
                      "agg": {"n": {"$count": "*"}}, "having": {"n": {"$gte": 1}}}}}, None, "std", False),
    ("predicate: having over an average", "User($condition: @c) { name }",
     {"c": {"posts": {"agg": {"a": {"$avg": "views"}}, "having": {"a": {"$gt": 20}}}}}, None, "std", False),
    ("predicate: sum of a field", "User($condition: @c) { name }",
     {"c": {"posts": {"$sum": {"$of": "views", "$gte": 50}}}}, None, "std", False),
    ("predicate: maximum over rows with nulls", "Post($condition: @c) { title }",
     {"c": {"comments": {"$max": {"$of": "score", "$lte": 4}}}}, None, "std", False),
    ("predicate: count of non-null values", "Post($condition: @c) { title }",
     {"c": {"comments": {"$count": {"$of": "note", "$gte": 1}}}}, None, "std", False),
    ("predicate: inside $or", "User($condition: @c) { name }",
     {"c": {"$or": [{"posts": {"$exists": False}}, {"name": "Cy"}]}}, None, "std", False),
    ("predicate: two relations with joins and computes", "User($condition: @c) { name, postCount, posts { title } }",
     {"c": {"posts": {"$exists": True}, "comments": {"$count": {"$gte": 3}}}}, None, "std", False),
    ("predicate: paged with a join", "User($condition: @c, $sort: @s, $limit: @n) { name, posts { title } }",
     {"c": {"comments": {"$exists": True}}, "s": {"name": -1}, "n": 2}, None, "std", False),
    ("predicate: rbac row conditions on the related rows", "Post($condition: @c) { title }",
     {"c": {"comments": {"$exists": True}}}, EDITOR, "rbac", False),
    ("predicate: owner condition on the related rows", "Post($condition: @c) { title }",
     {"c": {"comments": {"$count": {"$gte": 1}}}}, OWNER, "std", False),
    ("group: keys, counts and sums", "Post($group: @g, $sort: @s) { status, n, total }",
     {"g": {"by": ["status"], "agg": {"n": {"$count": "*"}, "total": {"$sum": "views"}}}, "s": {"status": 1}},
     None, "std", False),
    ("group: having over an average", "Post($group: @g, $having: @h, $sort: @s) { authorId, avgViews }",
     {"g": {"by": ["authorId"], "agg": {"avgViews": {"$avg": "views"}}}, "h": {"avgViews": {"$gt": 10}},
      "s": {"authorId": 1}}, None, "std", False),
    ("group: on nulls and absent values", "Post($group: @g, $sort: @s) { subtitle, n }",
     {"g": {"by": ["subtitle"], "agg": {"n": {"$count": "*"}}}, "s": {"subtitle": 1}}, None, "std", False),
    ("group: to-one relation key", "Post($group: @g, $sort: @s) { author.name, n, top }",
     {"g": {"by": ["author.name"], "agg": {"n": {"$count": "*"}, "top": {"$max": "views"}}},
      "s": {"author.name": 1}}, None, "std", False),
    ("group: related boolean key", "Comment($group: @g, $sort: @s) { author.vip, n }",
     {"g": {"by": ["author.vip"], "agg": {"n": {"$count": "*"}}}, "s": {"author.vip": 1}}, None, "std", False),
    ("group: two keys with paging", "Post($group: @g, $sort: @s, $skip: @k, $limit: @n) { status, authorId, c }",
     {"g": {"by": ["status", "authorId"], "agg": {"c": {"$count": "*"}}}, "s": {"status": 1, "authorId": -1},
      "k": 1, "n": 3}, None, "std", False),
    ("group: sorted by an unselected alias", "Post($group: @g, $sort: @s) { status }",
     {"g": {"by": ["status"], "agg": {"total": {"$sum": "views"}}}, "s": {"total": -1}}, None, "std", False),
    ("group: one group over no rows", "Comment($group: @g, $condition: @c) { n, avgScore, notes }",
     {"g": {"agg": {"n": {"$count": "*"}, "avgScore": {"$avg": "score"}, "notes": {"$count": "note"}}},
      "c": {"score": {"$gt": 100}}}, None, "std", False),
    ("group: one group with a filter", "Comment($group: @g, $condition: @c) { n, lo, hi, notes }",
     {"g": {"agg": {"n": {"$count": "*"}, "lo": {"$min": "score"}, "hi": {"$max": "score"}, "notes": {"$count": "note"}}},
      "c": {"postId": "p1"}}, None, "std", False),
    ("group: owner condition and related row conditions", "Comment($group: @g, $sort: @s) { post.status, n }",
     {"g": {"by": ["post.status"], "agg": {"n": {"$count": "*"}}}, "s": {"post.status": 1}}, EDITOR, "rbac", False),
]

# Answers that once differed between the document database and SQL.
CORPUS += [
    ("a relation selected twice is one join", "User { name, posts { title }, posts { views } }", {}, None, "std",
     False),
    ("aggregate computes inside a relation", "Post { title, author { name, postCount, totalViews } }", {}, None,
     "std", False),
    ("aggregate computes two levels down", "User { name, posts { title, commentCount, scoreSum } }", {}, None,
     "std", False),
    ("group: sort keeps the caller's priority", "Post($group: @g, $sort: @s) { status, authorId, c }",
     {"g": {"by": ["status", "authorId"], "agg": {"c": {"$count": "*"}}}, "s": {"status": -1, "authorId": 1}},
     None, "std", False),
    ("group: a sum over values that are all missing is 0", "Tag($group: @g, $sort: @s) { postId, w }",
     {"g": {"by": ["postId"], "agg": {"w": {"$sum": "weight"}}}, "s": {"postId": 1}}, None, "std", False),
    ("computed sum over related rows without values", "Post($sort: @s) { title, tagWeight }",
     {"s": {"title": 1}}, None, "std", False),
    ("predicate: a sum over rows without values is 0", "Post($condition: @c) { title }",
     {"c": {"tags": {"$sum": {"$of": "weight", "$eq": 0}}}}, None, "std", False),
    ("sort by an aggregate computed field", "User($sort: @s) { name, postCount }",
     {"s": {"postCount": -1, "name": 1}}, None, "std", False),
    ("sort by a computed field not selected", "Post($sort: @s, $limit: @n) { title }",
     {"s": {"commentCount": -1, "title": 1}, "n": 4}, None, "std", False),
    ("unpaged relation sorted through its to-one relation",
     "User { name, comments($sort: @cs) { body, post { title } } }", {"cs": {"post.title": -1, "body": 1}}, None,
     "std", False),
]

# A paged relation and a root computed aggregate rank and count only the rows
# of the parents that pass the root condition: the condition is written a
# second time inside them, with its relation filters, owner and RBAC rows.
CORPUS += [
    ("paged relation under a root condition", "User($condition: @c) { name, posts($sort: @ps, $limit: @pl) { title } }",
     {"c": {"name": {"$ne": "Cy"}}, "ps": {"views": -1}, "pl": 2}, None, "std", False),
    ("paged relation under a relation filter",
     "User($condition: @c) { name, posts($sort: @ps, $skip: @pk, $limit: @pl) { title, comments { body } } }",
     {"c": {"comments": {"$count": {"$gte": 1}}}, "ps": {"views": -1}, "pk": 1, "pl": 1}, None, "std", False),
    ("paged relation and computes under rbac rows", "User($condition: @c) { name, postCount, posts($limit: @pl) { title } }",
     {"c": {"name": {"$exists": True}}, "pl": 1}, EDITOR, "rbac", False),
    ("computed aggregate under a root condition and owner rows", "Post($condition: @c) { title, commentCount }",
     {"c": {"status": "published"}}, OWNER, "std", False),
]

# Arrays: conditions that walk elements, joins through an array of ids.
CORPUS += [
    ("array field: element match and size", "Post($condition: @c) { title, labels }",
     {"c": {"$or": [{"labels": {"$all": ["a"]}}, {"labels": {"$size": 0}}]}}, None, "std", False),
    ("array field: no element equal", "Post($condition: @c) { title, labels }", {"c": {"labels": {"$ne": "a"}}},
     None, "std", False),
    ("array field: whole array or element", "Post($condition: @c) { title }",
     {"c": {"labels": {"$in": [["a", "b"], "c"]}}}, None, "std", False),
    ("object path reaching an array", "User($condition: @c) { name, profile }",
     {"c": {"profile.langs": {"$elemMatch": {"$in": ["en", "de"]}}}}, None, "std", False),
    ("join through an array of ids", "Shelf { name, posts { title, views } }", {}, None, "std", False),
    ("join through an array of ids with a filter and a nested join",
     "Shelf { name, posts($condition: @pc) { title, author { name } } }", {"pc": {"status": "published"}}, None,
     "std", False),
    ("join through an array of ids under a filter on the array", "Shelf($condition: @c) { name, posts { title } }",
     {"c": {"postIds": "p6"}}, None, "std", False),
]

# Relations paged per parent and computed counts again, the related models
# declaring an index on their foreign fields: a page is then read per parent
# (LATERAL, or the ids of a correlated subquery) instead of in a window, and
# on SQLite a count is a correlated subquery, with the same documents.
CORPUS += [
    (name + " (foreign keys indexed)", gql, params, ctx, "indexed", with_count)
    for name, gql, params, ctx, variant, with_count in list(CORPUS)
    if variant == "std" and (any(f"$limit: @{p}" in gql or f"$skip: @{p}" in gql for p in ("p", "c"))
                             or "Count" in gql or "computed" in name)
]

BACKENDS = ["sqlite", "postgres", "mysql"]


def _registry(variant):
    reg = kelvara_py.Registry()
    return register(reg, rbac=variant == "rbac", profile="text2query" if variant == "t2q" else None,
                    indexed=variant == "indexed")


@pytest.fixture(scope="module")
def registries():
    return {v: _registry(v) for v in ("std", "rbac", "t2q", "indexed")}


@pytest.fixture(scope="module")
def docdb(registries):
    engine = DocEngine(registries["std"])
    for collection, docs in DATA.items():
        engine.insert(collection, docs)
    return engine.db


@pytest.fixture(scope="module", params=BACKENDS)
def loaded(request):
    """(backend, connection) with the world loaded."""
    import sql_engines

    if request.param == "sqlite":
        engine = sql_engines.SqliteEngine()
    elif request.param == "postgres":
        engine = sql_engines.PostgresEngine(request.getfixturevalue("postgres_conn"))
    else:
        engine = sql_engines.MariaEngine(request.getfixturevalue("mariadb_conn"))
    for defn in MODELS:
        engine.create(defn, DATA[defn["collection"]])
    return request.param, engine.conn


QUERY = {"sqlite": host_loop.query_sqlite, "postgres": host_loop.query_postgres, "mysql": host_loop.query_mysql}


def _comparable(result, params):
    items = result.items
    if not any(k in params for k in ("s",)):
        # Grouped rows have no id: their whole text orders them.
        items = sorted(items, key=lambda d: d["_id"] if "_id" in d else json.dumps(d, sort_keys=True))
    return items, result.total, result.has_more


@pytest.mark.parametrize("name, gql, params, ctx, variant, with_count", CORPUS, ids=[c[0] for c in CORPUS])
def test_sql_engines_return_the_document_database_answer(registries, docdb, loaded, name, gql, params, ctx,
                                                         variant, with_count):
    backend, conn = loaded
    reg = registries[variant]
    expected = host_loop.query_docdb(reg, docdb, gql, params, ctx, with_count)
    got = QUERY[backend](reg, conn, gql, params, ctx, with_count)
    assert _comparable(got, params) == _comparable(expected, params)
    # The corpus is meant to say something: every query returns documents.
    assert expected.items


# Per-parent paging of children at two depths, any direction: the window
# pushed into SQL pages exactly as the document database's sub-pipeline.
paging = st.fixed_dictionaries({
    "ps": st.sampled_from([{"views": 1}, {"views": -1}, {"title": 1}, {"status": -1}]),
    "pk": st.integers(0, 3),
    "pl": st.integers(1, 4),
    "cs": st.sampled_from([{"score": 1}, {"score": -1}, {"body": -1}, {"note": 1}]),
    "ck": st.integers(0, 2),
    "cl": st.integers(1, 3),
})


@pytest.mark.parametrize("variant", ["std", "indexed"])
@settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(params=paging)
def test_per_parent_paging_matches_at_every_depth(registries, docdb, loaded, variant, params):
    backend, conn = loaded
    reg = registries[variant]
    gql = ("User { name, posts($sort: @ps, $skip: @pk, $limit: @pl) { title, "
           "comments($sort: @cs, $skip: @ck, $limit: @cl) { body, score } } }")
    expected = host_loop.query_docdb(reg, docdb, gql, params)
    got = QUERY[backend](reg, conn, gql, params)
    assert _comparable(got, params) == _comparable(expected, params)
