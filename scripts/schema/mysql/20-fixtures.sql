-- The rows the store expects to exist before the first request: the root organization with its
-- counter row, and the counter row of self-incrementing uid numbers.
INSERT INTO area (id, name, path_id, path, created_by_user_id, created_by_user_name, cn,
                  creation_time, `order`, is_deleted)
VALUES ('1', 'root', 1, ',1', 0, 'admin', 'root', CURRENT_TIMESTAMP(6), 1, 0);

INSERT INTO area_sum_relationships (id, area_id, children_exists, terminal_user_sum,
                                    terminal_host_sum)
VALUES ('1', '1', 0, 0, 0);

INSERT INTO uid_number_recorder (uid, uid_number, next_uid_number) VALUES ('0', '0', '200000');
