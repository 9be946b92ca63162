-- The guest book of the example site. scripts/demo loads this file into its private database
-- (vbtest); to use another database, load it there and name that database in v.config.
drop table if exists guestbook;
create table guestbook (
  id int auto_increment primary key,
  name varchar(80) not null,
  message text not null,
  created timestamp not null default current_timestamp
) default charset=utf8mb4;

insert into guestbook (name, message) values
  ('Ada', 'First! The newest entry comes first; every entry has an edit link.'),
  ('Grace', 'Entries go in with <@sql> insert ... and $(sql:...) around every value.'),
  ('Linus', 'Quotes (it''s, "this"), a backslash \\ and <b>markup</b> come out exactly as typed.');
