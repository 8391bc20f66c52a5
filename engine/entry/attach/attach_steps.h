// attach_steps.h: what attach and create share: the state of one call, the
// making of its attachment, the opening of a database's first pages and
// locks, and the failure path that undoes a half-made attachment.
#pragma once

// Private to the attach level (attach_database.cpp, create_database.cpp).
// A call runs inside the scheduler with its own engine context entered and
// the databases lock held from ENG_init_database on.

#include <cstdint>
#include <string>

#include "engine/entry/attach/database_list.h"
#include "engine/entry/attach/parameter_block.h"
#include "engine/shared/objects/engine_records.h"
#include "qvapi.h"

namespace Kolvane {

struct AttachCall {
    EngineContext context{};
    QEL_STATUS* status = nullptr;
    AttachOptions options;
    char strings[kDpbStringAreaSize] = {};
    std::string given_name;  // as the caller gave it
    std::string expanded;    // the path opened or created
    bool alias = false;
    bool internal = false;
    bool create = false;
    bool security_file = false;  // the file is the security database's
    DatabaseRecord* database = nullptr;
    AttachmentRecord* attachment = nullptr;
    DatabasesLockGuard* lock = nullptr;
};

// The text of a caller's name (length 0: NUL-terminated).
std::string ATT_name_text(uint16_t length, const char* name);

// What an attach or create call starts from: the caller's vector, whether
// the call is internal, the name as given (ATT_name_text) and the path to
// open: expanded_name when the caller gives one, else the name expanded.
void ATT_name_call(AttachCall& call, QEL_STATUS* status, bool internal, uint16_t file_length, const char* file_name,
                   const char* expanded_name);

// The first step of the call's body: the database marked attach in
// progress, the call's context pointed at it, and the parameter block read
// into call.options.
void ATT_begin_body(AttachCall& call, uint16_t dpb_length, const uint8_t* dpb);

// Raises the refusal of a write-ahead log this system cannot run.
[[noreturn]] void ATT_refuse_log(const char* what);

// Checks what the block's items name before anything acts: item 55 only
// from an internal attach of the security database, the dump names and
// the journal name.
void ATT_check_named_items(AttachCall& call);

// Refuses the log, journal and online-dump items: this server keeps no
// write-ahead log.  Nothing of the file has been written then.
void ATT_refuse_log_items(const AttachCall& call);

// Makes the call's attachment in the database's permanent pool, linked at
// the head of the database's list, the system transaction's attachment,
// with its file name, working directory, message language and flags.
void ATT_make_attachment(AttachCall& call);

// The user flags of the call's attachment: whether SYSDBA or owner.
bool ATT_is_sysdba(const AttachCall& call);
bool ATT_is_sysdba_or_owner(const AttachCall& call);

// Creates the database lock on the primary file's identity and takes it
// (exclusive when no other process has the file, else shared write).
void ATT_take_database_lock(EngineContext* context, DatabaseRecord* database);

// Builds the system relations before the header is read.
void ATT_build_system_relations(EngineContext* context);

// The page cache of options' size (the header's stored count when set).
void ATT_create_page_cache(EngineContext* context, const AttachOptions& options);

// Sets the attachment's identity from the block (the databases lock is let
// go meanwhile: the login may wait).
void ATT_identify(AttachCall& call);

// Refuses administrative items from a user who is neither SYSDBA, owner
// nor internal (adm_task_denied), before any acts; then the log items; then
// marks the database as the block asks (damaged pages tolerated, the
// security database).
void ATT_check_admin_items(const AttachCall& call);

// The header settings of the block: dialect, sweep interval, forced
// writes, no reserve, page buffers, read-only.
void ATT_apply_header_settings(AttachCall& call);

// Shutdown or online (items 50 and 51), the databases lock let go.
void ATT_shutdown_or_online(AttachCall& call);

// The failure path: releases the attachment, and the database when it has
// no other; copies the vector's texts into the thread's own area, which
// outlives the call.  -> the primary code (the context is left).
QEL_STATUS ATT_fail(AttachCall& call);

// Copies the vector's texts into the thread's own area, which outlives the
// call (the area they were posted in dies with the context or attachment).
void ATT_keep_texts(QEL_STATUS* status);

// Hands the attachment out: its handle into *handle -> 0 (context left).
QEL_STATUS ATT_succeed(AttachCall& call, EngineHandle* handle);

// The common course of attach and create once the context is entered:
// under the databases lock, finds (reuse) or makes the database record,
// counts the call's use of it, runs body and hands the attachment out, or
// takes the failure path -> the call's code, the context left either way.
QEL_STATUS ATT_run(AttachCall& call, EngineHandle* handle, bool reuse,
                   void (*body)(AttachCall&, uint16_t, const uint8_t*), uint16_t dpb_length, const uint8_t* dpb);

}  // namespace Kolvane
