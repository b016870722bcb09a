"""The TLS-only MariaDB fixture: it serves verified TLS clients only."""


def test_refuses_clients_without_tls_and_serves_verified_ones(tls_mariadb):
    # MariaDB refuses an insecure login as "access denied"; the same
    # credentials over verified TLS below show it is the transport.
    plain = tls_mariadb.client("SELECT 1", tls=False)
    assert plain.returncode != 0
    assert "1045" in plain.stderr or "secure" in plain.stderr.lower(), plain.stderr

    verified = tls_mariadb.client(
        "SELECT DATABASE(), @@character_set_server, VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
        "WHERE VARIABLE_NAME = 'Ssl_version'")
    assert verified.returncode == 0, verified.stderr
    database, charset, tls_version = verified.stdout.strip().split("\t")
    assert (database, charset) == ("test", "utf8mb4")
    assert tls_version.startswith("TLS")


def test_the_user_may_create_tables_in_test(tls_mariadb):
    done = tls_mariadb.client("CREATE TABLE IF NOT EXISTS probe (id INT); DROP TABLE probe;")
    assert done.returncode == 0, done.stderr
