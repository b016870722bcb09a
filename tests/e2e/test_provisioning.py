"""Provisioning end to end: a fake instance API hands out a MariaDB that only
speaks TLS, with a certificate from a throw-away authority that only this
test's service trusts."""

import signal

from api_support import call, call_json, databases, mysql, wait_ready, wait_until  # noqa: F401


def start_provisioning_service(start_server, databases, zero_fake, ca_file, extra=None):
    control = databases.new_mysql()
    env = {"OVRIN_DSN": databases.mysql_dsn(control), "OVRIN_DB_BACKEND": "tidb", "OVRIN_DB_FLAVOR": "mysql",
           "OVRIN_TIDB_ZERO_ENABLED": "true", "OVRIN_TIDB_ZERO_API_URL": zero_fake.url + "/v1alpha1//"}
    if ca_file:
        env["SSL_CERT_FILE"] = ca_file
    env.update(extra or {})
    server = start_server(env)
    wait_ready(server)
    server.control_db = control
    return server


def tenant_row(control, tenant_id):
    return mysql(control, "SELECT status, schema_version, db_name, db_tls, provider, cluster_id FROM tenants "
                          f"WHERE id = '{tenant_id}'")


def stop(server):
    server.proc.send_signal(signal.SIGTERM)
    status, records, stderr = server.finish()
    assert status == 0, stderr
    return records


def test_provisioned_tenant_is_active_and_answers_by_key(start_server, databases, zero_fake, tls_mariadb):
    db = tls_mariadb
    zero_fake.configure(instance={"host": db.host, "port": db.port, "username": db.user, "password": db.password})
    server = start_provisioning_service(start_server, databases, zero_fake, db.ca_file)
    port = server.port

    status, doc = call_json(port, "POST", "/v1alpha1/nimbs")
    assert status == 201, doc
    tenant_id = doc["id"]
    sent = zero_fake.requests()
    assert [(r["method"], r["path"], r["body"]) for r in sent] == [("POST", "/v1alpha1/instances", '{"tag":"nimbs"}')]
    assert tenant_row(server.control_db, tenant_id) == f"active\t1\ttest\t1\ttidb_zero\t{tenant_id}"

    h = {"X-API-Key": tenant_id}
    assert call_json(port, "POST", "/v1alpha2/nimbs/memories", {"content": "provisioned over tls"}, h)[0] == 202
    wait_until(lambda: call_json(port, "GET", "/v1alpha2/nimbs/memories?q=provisioned", None, h)[1]["total"] == 1,
               what="the memory in the provisioned database")

    metrics = call(port, "GET", "/metrics")[2].decode()
    assert 'ovrin_provision_total{result="success"} 1' in metrics
    for step in ("tidb_zero_create_instance", "create_tenant_record", "init_schema", "update_status",
                 "update_schema_version", "total"):
        assert f'ovrin_provision_step_duration_seconds_count{{step="{step}"}} 1' in metrics, step

    records = stop(server)
    steps = [r["step"] for r in records if r["msg"] == "provision step"]
    outer = [s for s in steps if not s.startswith("init_schema_")]
    assert outer == ["tidb_zero_create_instance", "create_tenant_record", "init_schema", "update_status",
                     "update_schema_version", "total"]
    assert steps.index("init_schema_create_table") < steps.index("init_schema")
    assert tenant_id not in str(records) and db.password not in str(records)


def test_each_failing_step_leaves_its_state(start_server, databases, zero_fake, tls_mariadb):
    db = tls_mariadb
    coords = {"host": db.host, "port": db.port, "username": db.user, "password": db.password}
    server = start_provisioning_service(start_server, databases, zero_fake, db.ca_file)
    port = server.port

    # The instance API fails: nothing is recorded.
    zero_fake.script([{"status": 500, "body": "x" * 5000}])
    assert call_json(port, "POST", "/v1alpha1/nimbs") == (500, {"error": "internal server error"})
    assert mysql(server.control_db, "SELECT COUNT(*) FROM tenants") == "0"

    # The instance's database cannot be reached: the row stays "provisioning".
    zero_fake.configure(instance={**coords, "id": "zero-unreachable", "port": 1})
    assert call_json(port, "POST", "/v1alpha1/nimbs")[0] == 500
    assert tenant_row(server.control_db, "zero-unreachable").split("\t")[:2] == ["provisioning", "0"]
    assert call_json(port, "GET", "/v1alpha2/nimbs/memories", None, {"X-API-Key": "zero-unreachable"}) == (
        400, {"error": "invalid API key"})
    assert call_json(port, "GET", "/v1alpha1/nimbs/zero-unreachable/memories") == (
        403, {"error": "tenant not active"})

    # An instance id that is a tenant already: the existing tenant is left alone.
    zero_fake.configure(instance={**coords, "id": "zero-unreachable"})
    assert call_json(port, "POST", "/v1alpha1/nimbs")[0] == 500
    assert tenant_row(server.control_db, "zero-unreachable").split("\t")[:2] == ["provisioning", "0"]

    metrics = call(port, "GET", "/metrics")[2].decode()
    assert 'ovrin_provision_total{result="error"} 3' in metrics
    assert 'ovrin_provision_step_duration_seconds_count{step="tidb_zero_create_instance"} 3' in metrics
    assert 'ovrin_provision_step_duration_seconds_count{step="create_tenant_record"} 1' in metrics
    assert 'step="total"' not in metrics
    records = stop(server)
    assert sum(1 for r in records if r["msg"] == "tenant schema init failed") == 1
    assert sum(1 for r in records if r["msg"] == "internal error") == 3


def test_tenant_database_certificate_is_verified(start_server, databases, zero_fake, tls_mariadb):
    """Without trusting the test's authority the service refuses the server."""
    db = tls_mariadb
    zero_fake.configure(instance={"host": db.host, "port": db.port, "username": db.user, "password": db.password,
                                  "id": "zero-untrusted"})
    server = start_provisioning_service(start_server, databases, zero_fake, None)
    assert call_json(server.port, "POST", "/v1alpha1/nimbs") == (500, {"error": "internal server error"})
    assert tenant_row(server.control_db, "zero-untrusted").split("\t")[:2] == ["provisioning", "0"]
    records = stop(server)
    failed = [r for r in records if r["msg"] == "tenant schema init failed"]
    assert len(failed) == 1
    assert any(word in failed[0]["err"].lower() for word in ("certificate", "ssl", "tls")), failed[0]["err"]


def test_refusals_touch_nothing(start_server, databases, zero_fake):
    server = start_provisioning_service(start_server, databases, zero_fake, None,
                                        {"OVRIN_TIDB_ZERO_ENABLED": "false"})
    assert call_json(server.port, "POST", "/v1alpha1/nimbs") == (
        400, {"error": "provisioning disabled (TiDB Zero not configured)"})
    assert zero_fake.requests() == []
    assert "ovrin_provision_total{" not in call(server.port, "GET", "/metrics")[2].decode()
    stop(server)
