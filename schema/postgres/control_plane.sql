-- Control-plane tables for the "postgres" and "stova" backends. The service
-- creates these itself only on the MySQL protocol; on PostgreSQL an operator
-- applies this file once to the database named by OVRIN_DSN:
--
--   psql "$OVRIN_DSN" -v ON_ERROR_STOP=1 -f schema/postgres/control_plane.sql
--
-- Running it again changes nothing. updated_at has no automatic refresh here:
-- every statement of the service sets it explicitly.

CREATE TABLE IF NOT EXISTS tenants (
  id VARCHAR(36) PRIMARY KEY,
  name VARCHAR(255) NOT NULL,
  db_host VARCHAR(255) NOT NULL,
  db_port INT NOT NULL,
  db_user VARCHAR(255) NOT NULL,
  db_password VARCHAR(255) NOT NULL,
  db_name VARCHAR(255) NOT NULL,
  db_tls BOOLEAN NOT NULL DEFAULT FALSE,
  provider VARCHAR(50) NOT NULL,
  cluster_id VARCHAR(255) NULL,
  claim_url TEXT NULL,
  claim_expires_at TIMESTAMPTZ NULL,
  status VARCHAR(20) NOT NULL DEFAULT 'provisioning',
  schema_version INT NOT NULL DEFAULT 1,
  created_at TIMESTAMPTZ DEFAULT NOW(),
  updated_at TIMESTAMPTZ DEFAULT NOW(),
  deleted_at TIMESTAMPTZ NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_tenant_name ON tenants (name);
CREATE INDEX IF NOT EXISTS idx_tenant_status ON tenants (status);
CREATE INDEX IF NOT EXISTS idx_tenant_provider ON tenants (provider);

CREATE TABLE IF NOT EXISTS upload_tasks (
  task_id VARCHAR(36) PRIMARY KEY,
  tenant_id VARCHAR(36) NOT NULL,
  file_name VARCHAR(255) NOT NULL,
  file_path TEXT NOT NULL,
  agent_id VARCHAR(100) NULL,
  session_id VARCHAR(100) NULL,
  file_type VARCHAR(20) NOT NULL,
  total_chunks INT NOT NULL DEFAULT 0,
  done_chunks INT NOT NULL DEFAULT 0,
  status VARCHAR(20) NOT NULL DEFAULT 'pending',
  error_msg TEXT NULL,
  created_at TIMESTAMPTZ DEFAULT NOW(),
  updated_at TIMESTAMPTZ DEFAULT NOW()
);
CREATE INDEX IF NOT EXISTS idx_upload_tenant ON upload_tasks (tenant_id);
CREATE INDEX IF NOT EXISTS idx_upload_poll ON upload_tasks (status, created_at);
