// blob_edit.cpp: a blob or a file handed to the user's editor.
#include "common/api/blob_edit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/api/blob_streams.h"
#include "common/memory/scope_guard.h"

namespace Kolvane {

// Maps the name character by character up to the limit: "CUST$NAME_1" becomes "cust_nam". Path
// separators become "_" as well, so the name cannot lead out of the temporary directory.
void BLOB_edit_prefix(const char* field_name, char* prefix) {
    if (!field_name || !*field_name) {
        std::strcpy(prefix, kBlobDefaultPrefix);
        return;
    }
    size_t i = 0;
    for (; i < kBlobPrefixLength && field_name[i]; ++i) {
        const char c = field_name[i];
        if (c >= 'A' && c <= 'Z')
            prefix[i] = static_cast<char>(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')
            prefix[i] = c;
        else
            prefix[i] = '_';
    }
    prefix[i] = '\0';
}

namespace {

// What vtd__edit_file compares before and after the editor runs. A file that cannot be examined
// keeps the defaults, with exists false.
struct FileStamp {
    bool exists = false;
    struct timespec modified {};
    off_t size = 0;
};

FileStamp stamp_of(const char* path) {
    FileStamp stamp;
    struct stat status {};
    if (::stat(path, &status) == 0) {
        stamp.exists = true;
        stamp.modified = status.st_mtim;
        stamp.size = status.st_size;
    }
    return stamp;
}

// Runs the editor on path and waits for it.
void run_editor(const char* path) {
    const char* editor = std::getenv("EDITOR");
    if (!editor || !*editor)
        editor = kBlobDefaultEditor;
    const pid_t child = ::fork();
    if (child < 0)
        return;
    // The child leaves through _exit when the editor cannot be started, so it neither runs the
    // parent's exit handlers nor writes out copies of its buffered output.
    if (child == 0) {
        char* const arguments[] = {const_cast<char*>(editor), const_cast<char*>(path), nullptr};
        ::execvp(editor, arguments);
        ::_exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait, so it is repeated. The editor's exit status is not used,
    // since the stamps decide whether anything changed.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

std::string temporary_directory() {
    const char* directory = std::getenv("TMPDIR");
    // The result is not empty in either case, which the call of back() below relies on.
    std::string result = directory && *directory ? directory : "/tmp";
    if (result.back() != '/')
        result += '/';
    return result;
}

}  // namespace

}  // namespace Kolvane

using namespace Kolvane;

// Returns 1 if the file appeared, vanished, or changed in size or modification time, and 0
// otherwise. Nanoseconds are compared too, so an edit of equal length within the same second can
// still be noticed.
extern "C" int vtd__edit_file(const char* path, int) {
    if (!path)
        return 0;
    const FileStamp before = stamp_of(path);
    run_editor(path);
    const FileStamp after = stamp_of(path);
    return before.exists != after.exists || before.size != after.size ||
           before.modified.tv_sec != after.modified.tv_sec || before.modified.tv_nsec != after.modified.tv_nsec;
}

// Writes the blob to a temporary file, runs the editor on it and, if the file changed, loads it
// into a new blob whose id replaces the caller's. Returns 1 only in that case.
extern "C" int vtd__edit_blob(QEL_QUAD* blob_id, qel_db_handle* database, qel_tr_handle* transaction, int flag,
                              const char* field_name) {
    char prefix[kBlobPrefixLength + 1];
    BLOB_edit_prefix(field_name, prefix);
    std::string path = temporary_directory() + prefix + "XXXXXX";
    // mkstemp replaces the six X in place with the name it chose, so path names the real file from
    // here on.
    const int descriptor = ::mkstemp(path.data());
    if (descriptor < 0)
        return 0;
    // Made after path and so destroyed before it, which keeps the captured reference valid on
    // every return below.
    auto remove_file = make_scope_guard([&] { ::unlink(path.c_str()); });
    FILE* file = ::fdopen(descriptor, "w");
    // Until fdopen succeeds the descriptor belongs to this function. Afterwards fclose closes it.
    if (!file) {
        ::close(descriptor);
        return 0;
    }
    // An id with both halves zero stands for no blob, so the editor starts with an empty file.
    if (blob_id && (blob_id->quad_high || blob_id->quad_low))
        vtd__dump_blob_to_file(blob_id, database, transaction, file);
    // Must come before the editor runs: it writes out the buffered text, which the editor would
    // otherwise miss and which would alter the first stamp.
    std::fclose(file);
    if (!vtd__edit_file(path.c_str(), flag))
        return 0;
    // Loading goes into a local id, so a failed load leaves the caller's id as it was.
    QEL_QUAD new_id{};
    if (!vtd__load_blob_text(&new_id, database, transaction, path.c_str()))
        return 0;
    *blob_id = new_id;
    return 1;
}

extern "C" int vtd__edit_blob_entry(QEL_QUAD* blob_id, qel_db_handle* database, qel_tr_handle* transaction,
                                    const char* field_name) {
    return vtd__edit_blob(blob_id, database, transaction, 1, field_name);
}

extern "C" int vtd__edit_blob_ref(QEL_QUAD* blob_id, qel_db_handle* database, qel_tr_handle* transaction,
                                  const char* field_name, int16_t name_length) {
    // A null name stays null through BLOB_copy_name, and BLOB_edit_prefix then takes the default
    // prefix.
    char name[kBlobFieldNameLimit + 1];
    return vtd__edit_blob_entry(blob_id, database, transaction,
                                BLOB_copy_name(field_name, name_length, kBlobFieldNameLimit, NameOverflow::cut, name));
}
