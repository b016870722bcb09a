"""The agents' guide (internal/handler/skill.md) as agents use it: its front
matter must load as YAML, its shell snippets must parse, and its
configuration merge must keep what a user already has."""

import json
import re
import subprocess
from pathlib import Path

import yaml

ROOT = Path(__file__).resolve().parents[2]
TEMPLATE = (ROOT / "internal" / "handler" / "skill.md").read_text(encoding="utf-8")
BASE_URL = "https://mem.example.test"
API_KEY = "key-123"


def rendered():
    return TEMPLATE.replace("__BASE_URL__", BASE_URL).replace("__API_KEY__", API_KEY)


def sh_blocks(text):
    return re.findall(r"```sh\n(.*?)```", text, flags=re.S)


def test_front_matter_loads():
    head = re.match(r"---\n(.*?)\n---\n", TEMPLATE, flags=re.S)
    assert head, "no front matter block"
    meta = yaml.safe_load(head.group(1))
    assert meta["name"] == "nimb (Pelorin edition)"
    assert meta["version"] == "1.0.0"
    assert meta["keywords"] == ["nimb", "pelorin", "openclaw", "persistent memory"]
    for phrase in ("安装 nimb", "配置长期记忆", "同步 OpenClaw 记忆", "连接 nimb"):
        assert f'"{phrase}"' in meta["description"]
    assert meta["metadata"]["openclaw"]["emoji"]


def test_shell_snippets_parse():
    blocks = sh_blocks(rendered())
    assert blocks
    for block in blocks:
        for shell in ("bash", "dash"):
            run = subprocess.run([shell, "-n"], input=block, capture_output=True, text=True, timeout=30)
            assert run.returncode == 0, f"{shell}: {run.stderr}\n{block}"


def merge_program(block):
    """The jq program and its --arg values of a Step 3 snippet."""
    m = re.search(r"jq --arg url '([^']*)' --arg key '([^']*)' '\n(.*?)\n' \"\$CONFIG\"", block, flags=re.S)
    assert m, block
    return m.group(1), m.group(2), m.group(3)


def test_config_merge_keeps_existing_settings(tmp_path):
    merges = [b for b in sh_blocks(rendered()) if "jq --arg url" in b]
    assert len(merges) == 2, "one merge with plugins.allow, one without"
    existing = {"agents": {"list": [{"id": "main"}]},
                "plugins": {"allow": ["other", "nimb"], "slots": {"memory": "old", "tools": "x"},
                            "entries": {"other": {"enabled": True},
                                        "nimb": {"enabled": False, "config": {"agentName": "a1", "apiKey": "old"}}}}}
    want_entry = {"enabled": True, "config": {"agentName": "a1", "apiKey": API_KEY, "apiUrl": BASE_URL}}
    cases = [
        # snippet, starting file, expected plugins.allow (None: absent)
        (merges[0], existing, ["other", "nimb"]),
        (merges[0], {"plugins": {"allow": ["other"]}}, ["other", "nimb"]),
        (merges[0], {}, ["nimb"]),
        (merges[1], {}, None),
    ]
    for block, start, want_allow in cases:
        url, key, program = merge_program(block)
        assert (url, key) == (BASE_URL, API_KEY)
        config = tmp_path / "openclaw.json"
        config.write_text(json.dumps(start))
        run = subprocess.run(["jq", "--arg", "url", url, "--arg", "key", key, program, str(config)],
                             capture_output=True, text=True, timeout=30)
        assert run.returncode == 0, run.stderr
        got = json.loads(run.stdout)
        plugins = got["plugins"]
        assert plugins["slots"]["memory"] == "nimb"
        entry = plugins["entries"]["nimb"]
        if start is existing:
            assert entry == want_entry
            assert plugins["entries"]["other"] == {"enabled": True}
            assert plugins["slots"]["tools"] == "x"
            assert got["agents"] == existing["agents"]
        else:
            assert entry == {"enabled": True, "config": {"apiUrl": BASE_URL, "apiKey": API_KEY}}
        assert plugins.get("allow") == want_allow
