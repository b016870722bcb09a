#!/usr/bin/env python3
"""A scriptable stand-in for the instance provisioning API, for tests.

It shares its machinery with openai_fake.py: every request outside /_fake/
is recorded, and scripted answers (status, body, json, delay_ms, close, ...,
see openai_fake.py) come first. Without one, a POST to a path ending in
/instances is answered 201 with a new instance built from the configured
"instance" record; anything else gets 404.

The configured instance (POST /_fake/config {"instance": {...}} or
FakeServer.configure(instance={...})) has these keys, each optional:
  id         the instance id; without it every answer carries a fresh one
  host, port, username, password
  claimUrl   without it, a URL naming the instance
  expiresAt  text, sent as given; without it, 30 days from now
A key whose value is None is left out of the answer (an answer without
expiresAt, for instance).

Run as a program it prints its port as the first line, like openai_fake.py
(--port 0 for a free one, --exit-on-stdin-eof). From pytest:

    with ZeroFake() as zero:
        zero.configure(instance={"host": "127.0.0.1", "port": 3306, ...})
        ... point the service at zero.url + "/v1alpha1" ...
        assert zero.requests()[0]["body"] == '{"tag":"nimbs"}'
"""

import datetime
import uuid

import openai_fake

DEFAULT_INSTANCE = {"host": "127.0.0.1", "port": 4000, "username": "root", "password": ""}
DEFAULTS = {"delay_ms": 0, "instance": DEFAULT_INSTANCE}


def instance_body(config):
    spec = dict(config.get("instance") or {})
    ident = spec.get("id") or "zero-" + uuid.uuid4().hex[:20]
    expires = (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=30)).strftime(
        "%Y-%m-%dT%H:%M:%SZ"
    )
    connection = {k: spec[k] for k in ("host", "port", "username", "password") if spec.get(k) is not None}
    instance = {"id": ident, "connection": connection}
    claim_url = spec.get("claimUrl", "https://zero.invalid/claim/" + ident)
    if claim_url is not None:
        instance["claimInfo"] = {"claimUrl": claim_url}
    expires_at = spec.get("expiresAt", expires)
    if expires_at is not None:
        instance["expiresAt"] = expires_at
    return {"instance": instance}


class Handler(openai_fake.Handler):
    server_version = "zero-fake"

    def default_answer(self, path, request, model, config):
        if self.command == "POST" and path.endswith("/instances"):
            return {"status": 201, "json": instance_body(config)}
        return {"status": 404, "json": {"error": "no such endpoint: " + path}}


class ZeroFake(openai_fake.FakeServer):
    """The fake in this process, for pytest (a context manager)."""

    def __init__(self, host="127.0.0.1", port=0):
        super().__init__(host, port, handler=Handler, defaults=DEFAULTS)


if __name__ == "__main__":
    openai_fake.main("Scriptable instance provisioning API for tests", Handler, DEFAULTS)
