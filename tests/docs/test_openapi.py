"""docs/openapi.yaml against the service's route table: every route documented
with its methods, nothing documented that the service does not serve, and each
tenant group naming its tenant the way its identity check reads it."""

from pathlib import Path

import pytest
import yaml

ROOT = Path(__file__).resolve().parents[2]
METHODS = {"get", "put", "post", "delete", "patch", "head", "options", "trace"}

TOP_LEVEL = {
    ("GET", "/"),
    ("GET", "/SKILL.md"),
    ("GET", "/healthz"),
    ("GET", "/metrics"),
    ("POST", "/v1alpha1/nimbs"),
}
GROUP_ROUTES = {
    ("POST", "/memories"),
    ("GET", "/memories"),
    ("GET", "/memories/export"),
    ("GET", "/memories/{id}"),
    ("PUT", "/memories/{id}"),
    ("DELETE", "/memories/{id}"),
    ("POST", "/imports"),
    ("GET", "/imports"),
    ("GET", "/imports/{id}"),
    ("POST", "/mcp"),
    ("POST", "/embeddings/backfill"),
    ("GET", "/memories/{id}/history"),
    ("GET", "/writes/{write_id}"),
}
BY_PATH = "/v1alpha1/nimbs/{tenantID}"
BY_KEY = "/v1alpha2/nimbs"


@pytest.fixture(scope="module")
def doc():
    with open(ROOT / "docs" / "openapi.yaml", encoding="utf-8") as f:
        return yaml.safe_load(f)


def operations(doc):
    for path, item in doc["paths"].items():
        for method, op in item.items():
            if method in METHODS:
                yield method.upper(), path, item, op


def test_every_route_documented_and_no_other(doc):
    expected = TOP_LEVEL | {(m, g + p) for g in (BY_PATH, BY_KEY) for m, p in GROUP_ROUTES}
    documented = {(m, p) for m, p, _, _ in operations(doc)}
    assert sorted(expected - documented) == [], "routes the document lacks"
    assert sorted(documented - expected) == [], "documented routes the service does not serve"


@pytest.mark.parametrize(
    "prefix, needs_key, tenant_in_path",
    [(BY_KEY, True, False), (BY_PATH, False, True)],
)
def test_tenant_groups_name_the_tenant_as_their_identity_check_does(doc, prefix, needs_key, tenant_in_path):
    group_ops = [(m, p, item, op) for m, p, item, op in operations(doc) if p.startswith(prefix + "/")]
    assert group_ops
    for method, path, item, op in group_ops:
        where = f"{method} {path}"
        names = {p["$ref"].rsplit("/", 1)[-1] for p in item.get("parameters", []) + op.get("parameters", [])}
        assert ({"ApiKey": []} in (op.get("security") or [])) == needs_key, where
        assert ("TenantID" in names) == tenant_in_path, where
        # Every tenant request may be refused by the rate limiter and the identity check.
        assert {"400", "429", "503"} <= set(op["responses"]), where
