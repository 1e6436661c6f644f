-- Development schema of the directory store: every table and column the store reads or writes,
-- with the keys and defaults its statements rely on. Loaded in name order before 20-fixtures.sql.
--
-- Identifiers (ids, outer ids, accounts, uid-number keys, principals) compare as exact bytes,
-- trailing blanks included (utf8mb4_0900_bin): "CaseX", "casex" and "casex " are three keys.
-- Display names and other texts keep the general, case-insensitive collation.

-- Organizations. `path_id` is assigned by the database when an organization is inserted with 0.
CREATE TABLE area (
  id VARCHAR(64) COLLATE utf8mb4_0900_bin NOT NULL,
  ipa_unique_id VARCHAR(255) COLLATE utf8mb4_0900_bin NULL,
  name VARCHAR(255) NOT NULL,
  full_name VARCHAR(1024) NULL,
  path_id BIGINT NOT NULL AUTO_INCREMENT,
  path VARCHAR(2048) NOT NULL DEFAULT '',
  pid VARCHAR(64) COLLATE utf8mb4_0900_bin NULL,
  created_by_user_id BIGINT NOT NULL DEFAULT 0,
  created_by_user_name VARCHAR(255) NOT NULL DEFAULT '',
  cn VARCHAR(255) NOT NULL DEFAULT '',
  `comment` VARCHAR(1024) NULL,
  creation_time DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  update_time DATETIME(6) NULL,
  `order` INT NOT NULL DEFAULT 0,
  fromid VARCHAR(64) COLLATE utf8mb4_0900_bin NULL,
  is_deleted TINYINT NOT NULL DEFAULT 0,
  sort BIGINT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uk_area_path_id (path_id),
  KEY idx_area_ipa_unique_id (ipa_unique_id),
  KEY idx_area_pid (pid),
  KEY idx_area_path (path(255))
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE area_ip_rules_relationships (
  id VARCHAR(64) COLLATE utf8mb4_0900_bin NOT NULL,
  area_id VARCHAR(64) COLLATE utf8mb4_0900_bin NOT NULL,
  PRIMARY KEY (id),
  KEY idx_area_ip_rules_area_id (area_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Subtree counters: one row per organization.
CREATE TABLE area_sum_relationships (
  id VARCHAR(64) COLLATE utf8mb4_0900_bin NOT NULL,
  area_id VARCHAR(64) COLLATE utf8mb4_0900_bin NOT NULL,
  children_exists BIGINT NOT NULL DEFAULT 0,
  terminal_user_sum BIGINT NOT NULL DEFAULT 0,
  terminal_host_sum BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  UNIQUE KEY uk_area_sum_area_id (area_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- User accounts. Both the id and the account (`uid`) are unique: a save whose id or account is
-- already stored updates that row. Creation and update times keep whole seconds, so a save that
-- repeats the stored values within one second changes nothing.
CREATE TABLE terminal_user (
  id VARCHAR(64) COLLATE utf8mb4_0900_bin NOT NULL,
  uid VARCHAR(255) COLLATE utf8mb4_0900_bin NULL,
  uid_number VARCHAR(32) NULL,
  gid_number VARCHAR(32) NULL,
  display_name VARCHAR(255) NULL,
  is_enabled TINYINT NOT NULL DEFAULT 1,
  xrt_ipa_unique_id VARCHAR(255) COLLATE utf8mb4_0900_bin NULL,
  xrt_user_time DATETIME NULL,
  ds_name VARCHAR(255) NOT NULL DEFAULT '',
  home_dir VARCHAR(1024) NULL,
  shell VARCHAR(255) NULL,
  `groups` TEXT NULL,
  gender SMALLINT NULL,
  birthday VARCHAR(64) NULL,
  id_card VARCHAR(64) NULL,
  update_time DATETIME NULL,
  principal VARCHAR(255) COLLATE utf8mb4_0900_bin NULL,
  login_config TEXT NULL,
  login_name VARCHAR(255) NULL,
  phone VARCHAR(64) NULL,
  job_id VARCHAR(64) COLLATE utf8mb4_0900_bin NULL,
  area_id VARCHAR(64) COLLATE utf8mb4_0900_bin NULL,
  email VARCHAR(255) NULL,
  fromid VARCHAR(64) COLLATE utf8mb4_0900_bin NULL,
  is_deleted TINYINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  UNIQUE KEY uk_terminal_user_uid (uid),
  KEY idx_terminal_user_outer_id (xrt_ipa_unique_id),
  KEY idx_terminal_user_principal (principal)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Stored password digests, one per account and authentication source: a save for the same
-- account and source replaces the digest.
CREATE TABLE terminal_user_authorization (
  uid VARCHAR(255) COLLATE utf8mb4_0900_bin NOT NULL,
  auth_source VARCHAR(255) NOT NULL DEFAULT '',
  passwd VARCHAR(512) NULL,
  encrypt_type INT NULL,
  updated_at DATETIME NULL,
  PRIMARY KEY (uid, auth_source)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Uid-number records, one per key.
CREATE TABLE uid_number_recorder (
  uid VARCHAR(255) COLLATE utf8mb4_0900_bin NOT NULL,
  uid_number VARCHAR(32) NULL,
  next_uid_number VARCHAR(32) NOT NULL DEFAULT '0',
  PRIMARY KEY (uid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE terminal_user_role (
  id VARCHAR(64) COLLATE utf8mb4_0900_bin NOT NULL,
  name VARCHAR(255) NOT NULL,
  PRIMARY KEY (id),
  KEY idx_terminal_user_role_name (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE terminal_user_role_relations (
  id BIGINT NOT NULL AUTO_INCREMENT,
  subject_type INT NOT NULL DEFAULT 1,
  subject_id VARCHAR(64) COLLATE utf8mb4_0900_bin NOT NULL,
  object_id VARCHAR(64) COLLATE utf8mb4_0900_bin NOT NULL,
  PRIMARY KEY (id),
  KEY idx_role_relations_subject (subject_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE terminal_user_group (
  id VARCHAR(64) COLLATE utf8mb4_0900_bin NOT NULL,
  name VARCHAR(255) NOT NULL,
  pid VARCHAR(64) COLLATE utf8mb4_0900_bin NULL,
  `order` INT NOT NULL DEFAULT 0,
  path_id BIGINT NOT NULL DEFAULT 0,
  path VARCHAR(2048) NULL,
  created_by_user_id BIGINT NOT NULL DEFAULT 0,
  creation_time DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  `comment` VARCHAR(1024) NULL,
  ds_name VARCHAR(255) NULL,
  is_deleted TINYINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_terminal_user_group_name (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE terminal_user_group_relationships (
  id VARCHAR(64) COLLATE utf8mb4_0900_bin NOT NULL,
  terminal_user_id VARCHAR(64) COLLATE utf8mb4_0900_bin NOT NULL,
  group_id VARCHAR(64) COLLATE utf8mb4_0900_bin NOT NULL,
  PRIMARY KEY (id),
  KEY idx_tugr_user (terminal_user_id),
  KEY idx_tugr_group (group_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- One organization link per user.
CREATE TABLE terminal_user_area_relationships (
  id VARCHAR(64) COLLATE utf8mb4_0900_bin NOT NULL,
  terminal_user_id VARCHAR(64) COLLATE utf8mb4_0900_bin NOT NULL,
  area_id VARCHAR(64) COLLATE utf8mb4_0900_bin NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uk_tuar_user (terminal_user_id),
  KEY idx_tuar_area (area_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Terminal data kept by other services of the platform; the store only reads it.
CREATE TABLE terminal_host (
  id VARCHAR(64) COLLATE utf8mb4_0900_bin NOT NULL,
  xrt_fqdn VARCHAR(255) NULL,
  ip VARCHAR(64) NULL,
  devsn VARCHAR(128) NULL,
  xrt_registry_status TINYINT(1) NULL,
  xrt_host_time DATETIME(6) NULL,
  is_enabled TINYINT(1) NULL,
  mac VARCHAR(64) NULL,
  kernel VARCHAR(255) NULL,
  client_version VARCHAR(64) NULL,
  last_login_time VARCHAR(64) NULL,
  operating_system VARCHAR(255) NULL,
  online_status TINYINT(1) NULL,
  local_user_status VARCHAR(64) NULL,
  login_user VARCHAR(255) COLLATE utf8mb4_0900_bin NULL,
  cpuframework VARCHAR(64) NULL,
  is_deleted SMALLINT NULL DEFAULT 0,
  qvd_version VARCHAR(64) NULL,
  pc_model VARCHAR(255) NULL,
  asset VARCHAR(255) NULL,
  model VARCHAR(16) NULL,
  patch_version VARCHAR(64) NULL,
  xrthostserial VARCHAR(255) NULL,
  last_online_time DATETIME(6) NULL,
  PRIMARY KEY (id),
  KEY idx_terminal_host_devsn (devsn),
  KEY idx_terminal_host_xrt_fqdn (xrt_fqdn)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE terminal_host_group (
  id VARCHAR(64) COLLATE utf8mb4_0900_bin NOT NULL,
  name VARCHAR(255) NOT NULL,
  `comment` VARCHAR(1024) NOT NULL DEFAULT '',
  ds_name VARCHAR(255) NOT NULL DEFAULT '',
  creation_time DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  is_deleted TINYINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE terminal_host_group_relationships (
  id VARCHAR(64) COLLATE utf8mb4_0900_bin NOT NULL,
  terminal_host_id VARCHAR(64) COLLATE utf8mb4_0900_bin NOT NULL,
  group_id VARCHAR(64) COLLATE utf8mb4_0900_bin NULL,
  PRIMARY KEY (id),
  KEY idx_thgr_host (terminal_host_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE terminal_host_area_relationships (
  id VARCHAR(64) COLLATE utf8mb4_0900_bin NOT NULL,
  terminal_host_id VARCHAR(64) COLLATE utf8mb4_0900_bin NOT NULL,
  area_id VARCHAR(64) COLLATE utf8mb4_0900_bin NULL,
  PRIMARY KEY (id),
  KEY idx_thar_host (terminal_host_id),
  KEY idx_thar_area (area_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE monit02 (
  id BIGINT NOT NULL AUTO_INCREMENT,
  devsn VARCHAR(128) NULL,
  cpuframework VARCHAR(64) NULL,
  PRIMARY KEY (id),
  KEY idx_monit02_devsn (devsn)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE online_user (
  id BIGINT NOT NULL AUTO_INCREMENT,
  `date` VARCHAR(32) NULL,
  hostname VARCHAR(255) NULL,
  online_time BIGINT NULL,
  PRIMARY KEY (id),
  KEY idx_online_user_date (`date`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE access_tohost_info (
  id VARCHAR(64) COLLATE utf8mb4_0900_bin NOT NULL,
  devsn VARCHAR(128) NULL,
  uid VARCHAR(255) COLLATE utf8mb4_0900_bin NULL,
  area_id VARCHAR(64) COLLATE utf8mb4_0900_bin NULL,
  area_ipa_unique_id VARCHAR(255) COLLATE utf8mb4_0900_bin NULL,
  access_status BIGINT NULL,
  access_time VARCHAR(64) NULL,
  area_path VARCHAR(2048) NULL,
  PRIMARY KEY (id),
  KEY idx_access_tohost_devsn (devsn),
  -- The hourly statistics and the retention delete select by time; the delete then locks only
  -- the records it removes, so new records go in while it runs.
  KEY idx_access_tohost_access_time (access_time)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE software_client_app (
  id BIGINT NOT NULL AUTO_INCREMENT,
  devsn VARCHAR(128) NULL,
  app_name VARCHAR(255) NULL,
  app_version VARCHAR(64) NULL,
  PRIMARY KEY (id),
  KEY idx_software_client_app_devsn (devsn)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
