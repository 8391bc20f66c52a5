// sql_errors.cpp: merging errors and warnings into the SQL context's status
// vector, keeping their texts, and throwing.
#include "sql/base/sql_errors.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "common/errors/exceptions.h"
#include "common/errors/status_vector.h"
#include "sql/base/sql_context.h"
#include "sql/base/status_strings.h"

namespace Kolvane {

namespace {

// Merges SQL errors and warnings into the current SqlContext's status vector, a flat run of
// clusters in which errors stand before warnings. An error is composed in a local vector,
// merge_error fits it in, and DSQL_rethrow then copies the texts into the context's string area
// and throws word 1. DSQL_post_warning puts its cluster at the end and returns instead of
// throwing. Both find their place through measure and warning_groups. Each posting call needs a
// pushed SqlContext, since SQL_context throws without one.
constexpr int kLength = QEL_STATUS_LENGTH;

// The vector holds neither an error nor a warning.
bool holds_nothing(const QEL_STATUS* vector) {
    // A first word other than 1 counts as empty too, so such a vector is started afresh. {1, 0,
    // 18, w, 0} is not empty, though its word 1 is 0.
    return vector[0] != 1 || (vector[1] == 0 && vector[2] != STATUS_ARG_WARNING);
}

// Words before the terminator, and the start of the first warning (0: none).
void measure(const QEL_STATUS* vector, int* content, int* warning) {
    int length = 0;
    // The scanned length takes in the terminator, hence the one less below: {1, X, 0} has length 3
    // and content 2.
    STATUS_scan_vector(vector, &length, warning);
    *content = length > 0 ? length - 1 : 0;
}

std::string_view text_of(const QEL_STATUS* vector, int i) {
    // A counted text is read by the length word before its address and needs no NUL; the other
    // kinds are read up to theirs. A null address reads as an empty text.
    if (vector[i] == STATUS_ARG_COUNTED) {
        const char* text = reinterpret_cast<const char*>(vector[i + 2]);
        return text ? std::string_view(text, static_cast<size_t>(vector[i + 1])) : std::string_view();
    }
    const char* text = reinterpret_cast<const char*>(vector[i + 1]);
    return text ? std::string_view(text) : std::string_view();
}

bool is_text(QEL_STATUS kind) {
    return kind == STATUS_ARG_STRING || kind == STATUS_ARG_COUNTED || kind == STATUS_ARG_TEXT;
}

// Whether the clusters of fresh after its code (from word 2 to its end)
// stand in the vector from word at on, texts compared by their contents.
bool same_arguments(const QEL_STATUS* vector, int end, int at, const QEL_STATUS* fresh, int fresh_content) {
    for (int j = 2; j < fresh_content;) {
        const int words = STATUS_cluster_words(fresh[j]);
        if (words == 0 || at + words > end || vector[at] != fresh[j])
            return false;
        if (is_text(fresh[j])) {
            // The addresses differ even for the same text, because DSQL_rethrow points the vector
            // at copies in the string area.
            if (text_of(vector, at) != text_of(fresh, j))
                return false;
        } else if (vector[at + 1] != fresh[j + 1]) {
            return false;
        }
        j += words;
        at += words;
    }
    return true;
}

bool already_posted(const QEL_STATUS* vector, int stop, const QEL_STATUS* fresh, int fresh_content) {
    // Steps by whole clusters, so a number or an address that happens to equal the code is not
    // taken for it. The caller's stop lies before the warnings, so the same code standing as a
    // warning does not count.
    for (int i = 0; i < stop;) {
        const int words = STATUS_cluster_words(vector[i]);
        if (words == 0)
            break;
        if (vector[i] == STATUS_ARG_CODE && vector[i + 1] == fresh[1] &&
            same_arguments(vector, stop, i + 2, fresh, fresh_content))
            return true;
        i += words;
    }
    return false;
}

// The warning groups of a vector's tail: each from its kind-18 word to the
// next one or the terminator.
std::vector<std::pair<int, int>> warning_groups(const QEL_STATUS* vector, int warning, int content) {
    std::vector<std::pair<int, int>> groups;
    // A warning position of 0 means none and skips the loop. For {1, 0, 18, a, 4, 7, 18, b, 0},
    // with warning 2 and content 8, the groups are (2, 4) and (6, 2) as start and size.
    for (int i = warning; warning && i < content;) {
        const int start = i;
        i += 2;
        while (i < content && vector[i] != STATUS_ARG_WARNING) {
            const int words = STATUS_cluster_words(vector[i]);
            if (words == 0)
                break;
            i += words;
        }
        groups.emplace_back(start, i - start);
    }
    return groups;
}

// Writes the warnings of tail after position at in vector: whole groups
// while they fit, and dsql_warnings_lost in place of those that do not.
// -> the position of the terminator written.
int put_warnings(QEL_STATUS* vector, int at, const QEL_STATUS* tail, const std::vector<std::pair<int, int>>& groups) {
    int total = 0;
    for (const auto& group : groups)
        total += group.second;
    const bool all_fit = at + total + 1 <= kLength;
    for (const auto& group : groups) {
        // When something must be dropped, a group goes in only if three words remain after it for
        // the lost marker and the terminator. With at 14 and groups of 2 and 4 words, 14 + 6 + 1
        // is over 20; the first is copied (14 + 2 + 3 = 19), the second is not, and the marker
        // takes words 16 and 17.
        const bool last_room = all_fit || at + group.second + 3 <= kLength;
        if (!last_room)
            break;
        std::memcpy(vector + at, tail + group.first, sizeof(QEL_STATUS) * static_cast<size_t>(group.second));
        at += group.second;
    }
    if (!all_fit && at + 3 <= kLength) {
        vector[at++] = STATUS_ARG_WARNING;
        vector[at++] = qel_dsql_warnings_lost;
    }
    vector[at] = STATUS_ARG_END;
    return at;
}

void merge_error(QEL_STATUS* vector, const QEL_STATUS* fresh) {
    int fresh_content = 0, unused = 0;
    measure(fresh, &fresh_content, &unused);
    if (holds_nothing(vector)) {
        vector[0] = 1;
        vector[1] = qel_dsql_error;
        vector[2] = STATUS_ARG_END;
    }
    int content = 0, warning = 0;
    measure(vector, &content, &warning);
    // New errors go in at stop: the first warning if there is one, else the end of the content.
    int stop = warning ? warning : content;
    if (already_posted(vector, stop, fresh, fresh_content))
        return;

    // The error is written over the place where the warnings start, so they are put back from this
    // copy.
    QEL_STATUS tail[kLength] = {};
    std::memcpy(tail, vector, sizeof(tail));
    const auto groups = warning_groups(tail, warning, content);
    if (vector[1] == 0) {
        // Only warnings so far: the error takes the head, under dsql_error
        // as every SQL error the caller sees.
        vector[0] = 1;
        vector[1] = qel_dsql_error;
        stop = 2;
        // A posted dsql_error is itself the head and is written from word 0, so the code does not
        // stand twice. Any other code follows the head: {1, 0, 18, w, 0} with X posted becomes {1,
        // dsql_error, 1, X, 18, w, 0}.
        if (fresh[1] == qel_dsql_error)
            stop = 0;
    }
    if (stop + fresh_content + 1 > kLength)
        return;  // no room: the vector stays as it was
    std::memcpy(vector + stop, fresh, sizeof(QEL_STATUS) * static_cast<size_t>(fresh_content));
    put_warnings(vector, stop + fresh_content, tail, groups);
}

}  // namespace

void DSQL_post_error(QEL_STATUS code, std::initializer_list<QEL_STATUS> arguments) {
    QEL_STATUS fresh[kLength] = {};
    STATUS_compose_vector(fresh, code, arguments);
    // fresh still points at the caller's texts, so nothing may come between this merge and
    // DSQL_rethrow that lets them die. The throw follows even when merge_error added nothing.
    merge_error(SQL_context()->status, fresh);
    DSQL_rethrow();
}

void DSQL_post_sql_error(int32_t sql_code, QEL_STATUS code, std::initializer_list<QEL_STATUS> arguments) {
    // The SQL code and the specific code are arguments of sqlerr, so the duplicate check compares
    // them too: -104 and -206 are two errors. The terminator is added because the array is handed
    // on without its size.
    std::vector<QEL_STATUS> all = {STATUS_ARG_NUMBER, sql_code, STATUS_ARG_CODE, code};
    all.insert(all.end(), arguments.begin(), arguments.end());
    all.push_back(STATUS_ARG_END);
    QEL_STATUS fresh[kLength] = {};
    STATUS_compose_vector(fresh, qel_sqlerr, all.data());
    merge_error(SQL_context()->status, fresh);
    DSQL_rethrow();
}

SqlWarningResult DSQL_post_warning(QEL_STATUS code, std::initializer_list<QEL_STATUS> arguments) {
    SqlContext* context = SQL_context();
    QEL_STATUS* vector = context->status;
    if (holds_nothing(vector)) {
        vector[0] = 1;
        vector[1] = 0;
        vector[2] = STATUS_ARG_END;
    }
    int content = 0, warning = 0;
    measure(vector, &content, &warning);
    if (content < 2)
        content = 2;  // {1, 0} before the first warning

    // The warning as it would stand: 18, code, then its arguments with long
    // texts made counted strings of 255.
    QEL_STATUS fresh[kLength] = {};
    int words = 0;
    fresh[words++] = STATUS_ARG_WARNING;
    fresh[words++] = code;
    bool whole = true;
    for (auto it = arguments.begin(); it != arguments.end() && *it != STATUS_ARG_END;) {
        const QEL_STATUS kind = *it++;
        const int size = STATUS_cluster_words(kind);
        // An unknown kind, a cluster beyond the local vector or one cut short by the end of the
        // list gives up the whole warning, which is then reported as lost.
        if (size == 0 || words + size > kLength || it + (size - 1) > arguments.end()) {
            whole = false;
            break;
        }
        fresh[words] = kind;
        for (int k = 1; k < size; ++k)
            fresh[words + k] = *it++;
        if (kind == STATUS_ARG_STRING) {
            const char* text = reinterpret_cast<const char*>(fresh[words + 1]);
            if (text && std::strlen(text) >= STATUS_MAX_COUNTED) {
                fresh[words] = STATUS_ARG_COUNTED;
                fresh[words + 1] = STATUS_MAX_COUNTED;
                fresh[words + 2] = STATUS_word(text);
                words += 3;
                continue;
            }
        } else if (kind == STATUS_ARG_COUNTED && fresh[words + 1] > STATUS_MAX_COUNTED) {
            fresh[words + 1] = STATUS_MAX_COUNTED;
        }
        words += size;
    }

    const auto groups = warning_groups(vector, warning, content);
    // Once the marker stands last, no later warning is added, even one short enough to fit, so the
    // marker stays at the end.
    const bool marked = !groups.empty() && vector[groups.back().first + 1] == qel_dsql_warnings_lost;
    if (whole && !marked && content + words + 1 <= kLength) {
        // Texts are saved only now that the warning is known to fit, so a lost one takes no room
        // in the area. The vector goes along because save may have to move its texts to the other
        // half.
        for (int i = 0; i < words;) {
            const int size = STATUS_cluster_words(fresh[i]);
            if (fresh[i] == STATUS_ARG_STRING || fresh[i] == STATUS_ARG_TEXT) {
                const char* text = reinterpret_cast<const char*>(fresh[i + 1]);
                fresh[i + 1] = STATUS_word(context->strings->save(vector, text, text ? std::strlen(text) : 0));
            } else if (fresh[i] == STATUS_ARG_COUNTED) {
                const char* text = reinterpret_cast<const char*>(fresh[i + 2]);
                fresh[i + 2] = STATUS_word(context->strings->save(vector, text, static_cast<size_t>(fresh[i + 1])));
            }
            i += size;
        }
        std::memcpy(vector + content, fresh, sizeof(QEL_STATUS) * static_cast<size_t>(words));
        vector[content + words] = STATUS_ARG_END;
        return SqlWarningResult::added;
    }
    if (marked)
        return SqlWarningResult::lost;
    // Say that warnings were lost: after the vector's content when there is
    // room, else in place of its last warning.
    int at = content;
    // With 18 or more words of content the marker has no room behind them. A warning takes at
    // least two words, so its start is at most 17 and the marker with its terminator fits there.
    if (at + 3 > kLength && !groups.empty())
        at = groups.back().first;
    if (at + 3 <= kLength) {
        vector[at] = STATUS_ARG_WARNING;
        vector[at + 1] = qel_dsql_warnings_lost;
        vector[at + 2] = STATUS_ARG_END;
    }
    return SqlWarningResult::lost;
}

void keep_status_strings(QEL_STATUS* vector) { SQL_context()->strings->keep(vector); }

void DSQL_rethrow() {
    SqlContext* context = SQL_context();
    // Must come before the throw: unwinding destroys the frames whose buffers the vector may still
    // point into. DSQL_error_text relies on this for its own buffer.
    keep_status_strings(context->status);
    throw status_exception(static_cast<int32_t>(context->status[1]));
}

void rethrow_status() { DSQL_rethrow(); }

void DSQL_error_text(const char* text) {
    char buffer[kSqlStringMaxText + 1];
    const int written = std::snprintf(buffer, sizeof(buffer), "** DSQL error: %s **\n", text ? text : "");
    // snprintf returns the length the full text would have had, so it is cut to what the buffer
    // holds: a text of 300 characters gives 319 with the frame around it, and the length becomes
    // 256. A failed format gives an empty text.
    const size_t length = written < 0 ? 0
                                      : (static_cast<size_t>(written) < sizeof(buffer) ? written : sizeof(buffer) - 1);
    QEL_STATUS* vector = SQL_context()->status;
    // Unlike the posting calls this overwrites the vector, so errors and warnings already in it
    // are gone.
    vector[0] = 1;
    vector[1] = qel_random;
    vector[2] = STATUS_ARG_COUNTED;
    vector[3] = static_cast<QEL_STATUS>(length);
    vector[4] = STATUS_word(buffer);
    vector[5] = STATUS_ARG_END;
    DSQL_rethrow();
}

void DSQL_error_internal(const char* text) {
    char buffer[129];
    // The prefix takes 10 of the 128 characters, which leaves 118 for the text; the rest is cut.
    std::snprintf(buffer, sizeof(buffer), "INTERNAL: %s", text ? text : "");
    DSQL_error_text(buffer);
}

}  // namespace Kolvane
