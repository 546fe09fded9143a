"""Shared fixtures: a fresh Registry and the blog world most planning tests use."""

import pytest

import kelvara_py
from pipeline_worlds import register_blog


@pytest.fixture
def reg():
    return kelvara_py.Registry()


@pytest.fixture
def blog():
    """Users with posts (and an aggregate post count), posts with an author,
    comments and tags, and a self-referencing Node model for nesting limits."""
    return register_blog(kelvara_py.Registry())


@pytest.fixture
def t2q_blog():
    """The blog world on a second Registry, under the text2query profile."""
    reg = register_blog(kelvara_py.Registry())
    reg.set_profile("text2query")
    return reg
