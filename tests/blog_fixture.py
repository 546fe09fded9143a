"""One blog world for the host-loop tests: users, posts, comments, tags and
shelves (a relation through an array of ids), with stored nulls and absent fields, relations with no rows, JSON columns,
aggregate computed fields and duplicate sort keys.

Ids sort in insertion order, so "no sort" means the same order on every
engine (SQL children come in id order, the document database's in insertion
order).
"""

USER = {
    "name": "User",
    "collection": "users",
    "fields": {
        "name": "string",
        "age": "int",
        "nick": "string",
        "vip": "bool",
        "profile": {"type": "object"},
        "createdBy": "string",
    },
    "relations": {
        "posts": {"model": "Post", "type": "many", "localField": "_id", "foreignField": "authorId"},
        "comments": {"model": "Comment", "type": "many", "localField": "_id", "foreignField": "authorId"},
    },
    "computes": {
        "postCount": {"agg": {"$count": "posts"}},
        "totalViews": {"agg": {"$sum": "posts.views"}},
        "avgViews": {"agg": {"$avg": "posts.views"}},
        "maxViews": {"agg": {"$max": "posts.views"}},
    },
}

POST = {
    "name": "Post",
    "collection": "posts",
    "read": ["reader", "editor", "creator"],
    "fields": {
        "title": "string",
        "status": "string",
        "views": "int",
        "subtitle": "string",
        "pinned": "bool",
        "authorId": "string",
        "meta": {"type": "object"},
        "labels": {"type": "array"},
        "createdBy": "string",
    },
    "relations": {
        "author": {"model": "User", "type": "one", "localField": "authorId", "foreignField": "_id"},
        "comments": {"model": "Comment", "type": "many", "localField": "_id", "foreignField": "postId"},
        "tags": {"model": "Tag", "type": "many", "localField": "_id", "foreignField": "postId"},
    },
    "computes": {
        "commentCount": {"agg": {"$count": "comments"}},
        "scoreSum": {"agg": {"$sum": "comments.score"}},
        "minScore": {"agg": {"$min": "comments.score"}},
        "tagWeight": {"agg": {"$sum": "tags.weight"}},
    },
}

COMMENT = {
    "name": "Comment",
    "collection": "comments",
    "read": ["reader", "editor", "creator"],
    "fields": {
        "body": "string",
        "postId": "string",
        "authorId": "string",
        "score": "int",
        "note": "string",
        "flag": "bool",
        "extra": {"type": "object"},
        "createdBy": "string",
    },
    "relations": {
        "author": {"model": "User", "type": "one", "localField": "authorId", "foreignField": "_id"},
        "post": {"model": "Post", "type": "one", "localField": "postId", "foreignField": "_id"},
    },
}

TAG = {
    "name": "Tag",
    "collection": "tags",
    "fields": {"label": "string", "postId": "string", "weight": "int", "note": "string"},
}

# A relation through an array of ids: a shelf holds the posts its postIds
# name, in any order, with duplicates and ids of no post.
SHELF = {
    "name": "Shelf",
    "collection": "shelves",
    "fields": {"name": "string", "postIds": {"type": "array"}},
    "relations": {"posts": {"model": "Post", "type": "many", "localField": "postIds", "foreignField": "_id"}},
}

MODELS = [USER, POST, COMMENT, TAG, SHELF]

USERS = [
    {"_id": "u1", "name": "Ann", "age": 31, "nick": None, "vip": True, "profile": {"city": "Oslo", "langs": ["no", "en"]},
     "createdBy": "u1"},
    {"_id": "u2", "name": "Bob", "age": 25, "vip": False, "profile": {"city": None}, "createdBy": "u2"},
    {"_id": "u3", "name": "Cy", "age": 31, "nick": "cy", "createdBy": "u3"},
    {"_id": "u4", "name": "Dee", "nick": None, "vip": False, "createdBy": "u4"},
]

POSTS = [
    {"_id": "p1", "title": "Alpha", "status": "published", "views": 10, "subtitle": None, "pinned": True,
     "authorId": "u1", "meta": {"lang": "en", "words": 120}, "labels": ["a", "b"], "createdBy": "u1"},
    {"_id": "p2", "title": "Beta", "status": "draft", "views": 30, "subtitle": "b", "pinned": False,
     "authorId": "u1", "meta": {"lang": None}, "labels": [], "createdBy": "u1"},
    {"_id": "p3", "title": "Gamma", "status": "published", "views": 10, "authorId": "u1", "createdBy": "u1"},
    {"_id": "p4", "title": "Delta", "status": "published", "views": 50, "subtitle": "d", "pinned": True,
     "authorId": "u2", "meta": {"lang": "de"}, "labels": ["c"], "createdBy": "u2"},
    {"_id": "p5", "title": "Eps", "status": "draft", "views": 30, "subtitle": None, "authorId": "u2",
     "createdBy": "u2"},
    {"_id": "p6", "title": "Zeta", "status": "published", "views": 5, "pinned": False, "authorId": "u3",
     "labels": ["a"], "createdBy": "u3"},
]

COMMENTS = [
    {"_id": "c01", "body": "first", "postId": "p1", "authorId": "u2", "score": 3, "note": None, "flag": True,
     "extra": {"k": 1}, "createdBy": "u2"},
    {"_id": "c02", "body": "second", "postId": "p1", "authorId": "u3", "score": 5, "flag": False, "createdBy": "u3"},
    {"_id": "c03", "body": "third", "postId": "p1", "authorId": "u1", "score": 3, "note": "n", "createdBy": "u1"},
    {"_id": "c04", "body": "fourth", "postId": "p1", "authorId": "u2", "score": 1, "extra": {"k": None},
     "createdBy": "u2"},
    {"_id": "c05", "body": "on beta", "postId": "p2", "authorId": "u3", "score": 4, "note": None, "createdBy": "u3"},
    {"_id": "c06", "body": "on delta", "postId": "p4", "authorId": "u1", "score": 2, "flag": True,
     "createdBy": "u1"},
    {"_id": "c07", "body": "delta again", "postId": "p4", "authorId": "u4", "score": 2, "createdBy": "u4"},
    {"_id": "c08", "body": "zeta", "postId": "p6", "authorId": "u1", "score": 9, "note": "z", "createdBy": "u1"},
    {"_id": "c09", "body": "zeta 2", "postId": "p6", "authorId": "u2", "note": None, "createdBy": "u2"},
]

TAGS = [
    {"_id": "t1", "label": "news", "postId": "p1", "weight": 2, "note": None},
    {"_id": "t2", "label": "tech", "postId": "p1", "weight": 1},
    {"_id": "t3", "label": "misc", "postId": "p4", "weight": 2, "note": "x"},
    {"_id": "t4", "label": "news", "postId": "p6"},
]

SHELVES = [
    {"_id": "s1", "name": "mixed", "postIds": ["p4", "p1", "p9"]},
    {"_id": "s2", "name": "empty", "postIds": []},
    {"_id": "s3", "name": "twice", "postIds": ["p6", "p6", "p2"]},
    {"_id": "s4", "name": "without ids"},
    {"_id": "s5", "name": "null ids", "postIds": None},
]

DATA = {"users": USERS, "posts": POSTS, "comments": COMMENTS, "tags": TAGS, "shelves": SHELVES}

# Roles: readers read everything; a member reads posts and comments only
# through the creator grant (an owner condition); an editor is governed by
# the RBAC policy below.
READER = {"userId": "u9", "roles": ["reader"]}
OWNER = {"userId": "u1", "roles": ["member"]}
EDITOR = {"userId": "u2", "roles": ["editor"]}

RBAC = {
    "roles": {"editor": {}},
    "grants": [
        {"role": "editor", "model": "User", "actions": ["read"]},
        {"role": "editor", "model": "Post", "actions": ["read"], "condition": {"status": "published"}},
        {"role": "editor", "model": "Comment", "actions": ["read"], "condition": {"flag": True}},
        {"role": "editor", "model": "Tag", "actions": ["read"]},
    ],
}


def with_foreign_key_indexes(models):
    """The models, each declaring an index on every field that a relation
    of any model joins it by (what a host does for per-parent reads)."""
    keys = {}
    for defn in models:
        for rel in defn.get("relations", {}).values():
            if rel["foreignField"] != "_id":
                keys.setdefault(rel["model"], set()).add(rel["foreignField"])
    return [{**defn, "indexes": [{"keys": {k: 1}} for k in sorted(keys.get(defn["name"], ()))]} for defn in models]


def register(reg, rbac=False, profile=None, indexed=False):
    for defn in with_foreign_key_indexes(MODELS) if indexed else MODELS:
        reg.register(defn)
    if rbac:
        reg.set_rbac(RBAC)
    if profile:
        reg.set_profile(profile)
    return reg
