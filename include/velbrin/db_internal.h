// Shared pieces of the SQL commands and the session code (src/db/common).
#pragma once
#include <cstddef>

// The statement's first word (at most 24 characters, leading white space skipped), lower-cased.
void sql_first_word(const char *stmt, char *word, size_t cap);
// Calls the page's trap function when one is set.
void sql_call_trap();
// The report for a failed statement (ends the request while the trap is on).
void sql_query_error(const char *stmt, const char *err);
