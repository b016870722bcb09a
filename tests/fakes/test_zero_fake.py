"""The provisioning-API fake as the end-to-end tests use it: a default
instance per call, the configured coordinates, scripted failures first."""

import json
import urllib.error
import urllib.request

from zero_fake import ZeroFake


def post(url, body=b'{"tag":"nimbs"}'):
    req = urllib.request.Request(url, data=body, method="POST", headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=20) as resp:
            return resp.status, resp.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def test_instances_answer_the_configured_coordinates_with_fresh_ids():
    with ZeroFake() as zero:
        zero.configure(instance={"host": "db.local", "port": 3307, "username": "u", "password": "p",
                                 "expiresAt": None})
        first = post(zero.url + "/v1alpha1/instances")
        second = post(zero.url + "/v1alpha1/instances")
        assert first[0] == second[0] == 201
        one, two = json.loads(first[1])["instance"], json.loads(second[1])["instance"]
        assert one["connection"] == {"host": "db.local", "port": 3307, "username": "u", "password": "p"}
        assert "expiresAt" not in one
        assert one["claimInfo"]["claimUrl"].endswith(one["id"])
        assert one["id"] != two["id"]
        assert [r["body"] for r in zero.requests()] == ['{"tag":"nimbs"}'] * 2


def test_scripted_failures_come_before_the_default_instance():
    with ZeroFake() as zero:
        zero.script([{"status": 503, "body": "busy"}])
        assert post(zero.url + "/x/instances") == (503, "busy")
        assert post(zero.url + "/x/instances")[0] == 201
        assert post(zero.url + "/x/other")[0] == 404
