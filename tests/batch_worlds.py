"""Models the batch, upsert and mutation tests share.

Users own posts (many), posts own comments (many), a user has one profile
found by its "userId", and a user's secrets are readable by admins only.
Users are also found by their unique "email", profiles by their unique
"userId".
"""

USER = {
    "name": "User",
    "collection": "users",
    "idPrefix": "u",
    "fields": {"name": "string", "email": "string", "age": "int", "createdBy": "string"},
    "indexes": [
        {"keys": {"email": 1}, "options": {"unique": True}},
        {"keys": {"name": 1}, "options": {"unique": False}},
    ],
    "relations": {
        "posts": {"model": "Post", "type": "many", "foreignField": "authorId"},
        "profile": {"model": "Profile", "type": "one", "foreignField": "userId"},
        "secrets": {"model": "Secret", "type": "many", "foreignField": "ownerId", "read": ["admin"]},
    },
}

POST = {
    "name": "Post",
    "collection": "posts",
    "idPrefix": "p",
    "fields": {"title": "string", "authorId": "string", "tags": "array"},
    "relations": {"comments": {"model": "Comment", "type": "many", "foreignField": "postId"}},
}

COMMENT = {
    "name": "Comment",
    "collection": "comments",
    "idPrefix": "c",
    "timestamps": False,
    "fields": {"text": "string", "postId": "string"},
}

PROFILE = {
    "name": "Profile",
    "collection": "profiles",
    "idPrefix": "f",
    "fields": {"bio": "string", "userId": "string"},
    "indexes": [{"keys": {"userId": 1}, "options": {"unique": 1}}],
}

SECRET = {
    "name": "Secret",
    "collection": "secrets",
    "idPrefix": "s",
    "fields": {"v": "string", "ownerId": "string"},
}

MODELS = (USER, POST, COMMENT, PROFILE, SECRET)
# Columns that decide an upsert's conflict besides "_id".
UNIQUE_COLUMNS = {"users": ["email"], "profiles": ["userId"]}


def register_batch(reg):
    for defn in MODELS:
        reg.register(defn)
    return reg
