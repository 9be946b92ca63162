-- The guest book and the sign-in sessions of the example site. scripts/demo loads this file into
-- its private database (vbtest); to use another database, load it there and name that database
-- in v.config.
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

-- One row a signed-in browser: the random token of its cookie (32 hexadecimal digits, compared
-- byte for byte), the user, the form token that the pages which change data compare, and when
-- the user signed in. Signing out deletes the row.
drop table if exists sessions;
create table sessions (
  token char(32) character set ascii collate ascii_bin primary key,
  user varchar(100) not null,
  form_token char(32) character set ascii collate ascii_bin not null,
  created timestamp not null default current_timestamp
) default charset=utf8mb4;
