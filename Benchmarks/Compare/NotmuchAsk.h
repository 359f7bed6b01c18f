#pragma once

// One question asked of notmuch's C library as the comparison asks it: the
// exact number of matching messages, then the first 30 of them newest first
// (what `notmuch search --limit=30` shows) with their id, date, sender and
// subject.

#include <notmuch.h>

#include <cstddef>
#include <cstdlib>
#include <iostream>
#include <string>

struct NotmuchAnswer {
    unsigned count = 0;
    std::size_t returned = 0;
    std::size_t bytes = 0; // of the fields read, so nothing is optimised away
};

inline NotmuchAnswer askNotmuch(notmuch_database_t* db, const std::string& text) {
    NotmuchAnswer answer;
    notmuch_query_t* query = notmuch_query_create(db, text.c_str());
    if (!query) {
        std::cerr << "notmuch could not create the query " << text << "\n";
        std::exit(1);
    }
    notmuch_query_set_sort(query, NOTMUCH_SORT_NEWEST_FIRST);
    if (notmuch_query_count_messages(query, &answer.count) != NOTMUCH_STATUS_SUCCESS) {
        std::cerr << "notmuch could not count " << text << "\n";
        std::exit(1);
    }
    notmuch_messages_t* messages = nullptr;
    if (notmuch_query_search_messages(query, &messages) != NOTMUCH_STATUS_SUCCESS) {
        std::cerr << "notmuch could not search " << text << "\n";
        std::exit(1);
    }
    for (; answer.returned < 30 && notmuch_messages_valid(messages);
         notmuch_messages_move_to_next(messages)) {
        notmuch_message_t* message = notmuch_messages_get(messages);
        for (const char* field :
             {notmuch_message_get_message_id(message), notmuch_message_get_header(message, "from"),
              notmuch_message_get_header(message, "subject")})
            answer.bytes += field ? std::char_traits<char>::length(field) : 0;
        answer.bytes += static_cast<std::size_t>(notmuch_message_get_date(message) & 1);
        notmuch_message_destroy(message);
        ++answer.returned;
    }
    notmuch_query_destroy(query);
    return answer;
}
