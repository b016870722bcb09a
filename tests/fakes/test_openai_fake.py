"""The model-endpoint fake itself: scripting order, defaults, recording and
its control endpoints, as other tests rely on them."""

import http.client
import json
import math
import threading
import urllib.error
import urllib.request

import pytest

from openai_fake import FakeServer


def call(url, body=None, method=None, headers=None):
    data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
    req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=20) as resp:
            return resp.status, resp.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


@pytest.fixture
def fake():
    with FakeServer() as f:
        yield f


def test_path_queue_then_shared_queue_then_default(fake):
    fake.script([{"status": 500, "body": "shared"}])
    fake.script([{"content": "for chat"}], path="/v1/chat/completions")

    status, body = call(fake.url + "/v1/chat/completions", {"model": "m"})
    assert status == 200
    assert json.loads(body)["choices"][0]["message"]["content"] == "for chat"
    assert call(fake.url + "/v1/chat/completions", {"model": "m"}) == (500, "shared")
    status, body = call(fake.url + "/v1/chat/completions", {"model": "m"})
    assert json.loads(body)["choices"][0]["message"]["content"] == "{}"
    assert json.loads(body)["model"] == "m"


def test_requests_are_recorded_as_received(fake):
    call(fake.url + "/v1/embeddings?x=1", b'{"input":"a"}', headers={"Authorization": "Bearer k", "X-B": "2"})
    (got,) = fake.requests()
    assert got["method"] == "POST"
    assert got["path"] == "/v1/embeddings?x=1"
    assert got["body"] == '{"input":"a"}'
    names = [name for name, _ in got["headers"]]
    assert names.index("Authorization") < names.index("X-B")
    assert dict(got["headers"])["Authorization"] == "Bearer k"


def test_default_embeddings_are_deterministic_unit_vectors(fake):
    fake.configure(dims=16)
    _, one = call(fake.url + "/v1/embeddings", {"input": "tea with milk"})
    _, again = call(fake.url + "/v1/embeddings", {"input": "tea with milk"})
    _, two = call(fake.url + "/v1/embeddings", {"input": ["tea", "coffee"]})
    vec = json.loads(one)["data"][0]["embedding"]
    assert len(vec) == 16
    assert math.isclose(sum(v * v for v in vec), 1.0)
    assert one == again
    assert [d["index"] for d in json.loads(two)["data"]] == [0, 1]

    # Answers out of order still say which input each vector is for; an
    # alias embeds as the text it stands for.
    fake.configure(reverse=True, aliases={"zebra": "tea"})
    _, three = call(fake.url + "/v1/embeddings", {"input": ["tea", "coffee", "zebra"]})
    data = json.loads(three)["data"]
    assert [d["index"] for d in data] == [2, 1, 0]
    by_index = {d["index"]: d["embedding"] for d in data}
    assert by_index[0] == by_index[2] != by_index[1]
    assert fake.embedding_inputs() == [["tea with milk"], ["tea with milk"], ["tea", "coffee"],
                                       ["tea", "coffee", "zebra"]]


def test_string_only_embeddings_refuse_arrays_before_the_script(fake):
    fake.configure(string_only=True)
    fake.script([{"embedding": [1.0]}], path="/v1/embeddings")
    status, body = call(fake.url + "/v1/embeddings", {"input": ["tea"]})
    assert status == 400 and "string" in json.loads(body)["error"]["message"]
    status, body = call(fake.url + "/v1/embeddings", {"input": "tea"})
    assert status == 200 and json.loads(body)["data"][0]["embedding"] == [1.0]
    assert fake.embedding_inputs() == [["tea"], ["tea"]]


def test_control_endpoints_over_http(fake):
    assert call(fake.url + "/_fake/config", {"chat_content": "{\"facts\":[]}"})[0] == 200
    assert call(fake.url + "/_fake/script", {"answers": [{"json": {"x": 1}, "status": 201}]})[0] == 200
    assert call(fake.url + "/other", {}) == (201, '{"x": 1}')
    _, body = call(fake.url + "/v1/chat/completions", {})
    assert json.loads(body)["choices"][0]["message"]["content"] == '{"facts":[]}'

    status, body = call(fake.url + "/_fake/wait?count=2&timeout_ms=5000")
    assert (status, json.loads(body)) == (200, {"count": 2})
    status, body = call(fake.url + "/_fake/wait?count=3&timeout_ms=50")
    assert (status, json.loads(body)) == (504, {"count": 2})

    _, body = call(fake.url + "/_fake/requests")
    assert [r["path"] for r in json.loads(body)["requests"]] == ["/other", "/v1/chat/completions"]
    assert call(fake.url + "/_fake/reset", {})[0] == 200
    assert fake.requests() == []
    assert call(fake.url + "/unknown", {})[0] == 404


def test_a_dropped_connection_gives_no_answer(fake):
    fake.script([{"close": True}])
    conn = http.client.HTTPConnection("127.0.0.1", fake.port, timeout=20)
    conn.request("POST", "/v1/embeddings", body="{}")
    with pytest.raises((http.client.RemoteDisconnected, ConnectionResetError)):
        conn.getresponse()
    conn.close()
    assert len(fake.requests()) == 1


def test_held_calls_are_recorded_and_answered_once_released(fake):
    fake.configure(hold=True)
    answers = []
    caller = threading.Thread(target=lambda: answers.append(call(fake.url + "/v1/chat/completions", {"model": "m"})))
    caller.start()
    assert fake.wait_requests(1), "a held call is recorded at once"
    assert answers == []
    call(fake.url + "/_fake/config", {"hold": False})
    caller.join(timeout=20)
    assert [status for status, _ in answers] == [200]
