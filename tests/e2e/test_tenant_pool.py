"""More active tenants than OVRIN_TENANT_POOL_TOTAL_LIMIT connections: every
request is answered, by idle connections of other tenants making room, and the
tenant databases' server never sees more connections than the limit."""

import signal
import threading
import uuid

from api_support import call, databases, psql, tenant_service, wait_until  # noqa: F401

UNLIMITED = {"OVRIN_RATE_LIMIT": "100000", "OVRIN_RATE_BURST": "100000"}
TENANTS = ["pool-t0", "pool-t1", "pool-t2", "pool-t3"]
LIMIT = 2


def test_more_tenants_than_connections_are_all_served(tenant_service, databases):
    control = databases.new_pg(control_plane=True)
    first = tenant_service("postgres", UNLIMITED, tenant_id=TENANTS[0], control=control)
    first.proc.send_signal(signal.SIGTERM)
    assert first.finish()[0] == 0
    template = first.tenant_db
    wait_until(lambda: psql("postgres", f"SELECT count(*) FROM pg_stat_activity WHERE datname = '{template}'") == "0",
               what="the first service's connections to end")
    names = [template]
    for tid in TENANTS[1:]:
        name = "e2e_" + uuid.uuid4().hex[:12]
        psql("postgres", f"CREATE DATABASE {name} TEMPLATE {template}")
        databases.pg.append(name)
        names.append(name)
        psql(control, "INSERT INTO tenants (id, name, db_host, db_port, db_user, db_password, db_name, db_tls,"
                      " provider, status, schema_version) SELECT"
                      f" '{tid}', '{tid}', db_host, db_port, db_user, db_password, '{name}', db_tls, provider,"
                      f" status, schema_version FROM tenants WHERE id = '{TENANTS[0]}'")

    server = tenant_service("postgres", {**UNLIMITED, "OVRIN_TENANT_POOL_TOTAL_LIMIT": str(LIMIT)},
                            tenant_id=TENANTS[0], control=control, tenant_db=template)
    in_list = ", ".join(f"'{n}'" for n in names)
    done = threading.Event()
    seen = []

    def sample():
        while not done.is_set():
            seen.append(int(psql("postgres", f"SELECT count(*) FROM pg_stat_activity WHERE datname IN ({in_list})")))

    answers = []

    def client(offset):
        for i in range(24):
            tid = TENANTS[(offset + i) % len(TENANTS)]
            query = "?limit=5" if i % 2 else "?q=tea&limit=5"  # a search runs two legs at once
            status, _, body = call(server.port, "GET", "/v1alpha2/nimbs/memories" + query, None,
                                   {"X-API-Key": tid})
            answers.append((tid, status, body))

    sampler = threading.Thread(target=sample)
    sampler.start()
    clients = [threading.Thread(target=client, args=(c,)) for c in range(4)]
    for c in clients:
        c.start()
    for c in clients:
        c.join()
    done.set()
    sampler.join()

    failed = [a for a in answers if a[1] != 200]
    assert not failed, failed[:5]
    assert len(answers) == 96
    assert seen and max(seen) <= LIMIT, seen
