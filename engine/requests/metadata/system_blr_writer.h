// system_blr_writer.h: SystemBlrWriter, the byte writer of the requests the
// engine builds over the system relations (internal requests, the stores
// of a new catalogue), with the message types of the catalogue's domains.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/data/values/data_types.h"
#include "engine/requests/metadata/system_tables.h"
#include "qvapi.h"

namespace Kolvane {

class SystemBlrWriter {
public:
    void byte(uint8_t value) { bytes.push_back(value); }
    void word(uint16_t value) {
        bytes.push_back(static_cast<uint8_t>(value & 0xFF));
        bytes.push_back(static_cast<uint8_t>(value >> 8));
    }
    // The message type of a value of the domain: texts as CSTRING of the
    // domain's length + 1, blob ids as quads, every other value as a 32-bit
    // integer, unless exact asks doubles and timestamps in their own types.
    void type_of(const SystemDomain& domain, bool exact = false) {
        switch (domain.dtype) {
        case DT_CHAR:
        case DT_VARCHAR:
        case DT_CSTRING:
            byte(blr_cstring2);
            word(static_cast<uint16_t>(domain.charset_or_subtype));
            word(static_cast<uint16_t>(domain.length + 1));
            return;
        case DT_BLOB:
        case DT_QUAD:
            byte(blr_quad);
            byte(0);
            return;
        case DT_DOUBLE:
            if (exact) {
                byte(blr_double);
                return;
            }
            break;
        case DT_TIMESTAMP:
            if (exact) {
                byte(blr_timestamp);
                return;
            }
            break;
        default:
            break;
        }
        byte(blr_long);
        byte(0);
    }
    void null_flag() {
        byte(blr_short);
        byte(0);
    }
    void short_literal(int16_t value) {
        byte(blr_literal);
        byte(blr_short);
        byte(0);
        word(static_cast<uint16_t>(value));
    }
    void field(uint8_t context, uint16_t id) {
        byte(blr_fid);
        byte(context);
        word(id);
    }
    void relation(uint16_t id, uint8_t context) {
        byte(blr_rid);
        word(id);
        byte(context);
    }
    // blr_parameter2 of message 0: value field, null-flag field.
    void parameter2(uint16_t value, uint16_t flag) {
        byte(blr_parameter2);
        byte(0);
        word(value);
        word(flag);
    }
    std::vector<uint8_t> bytes;
};

}  // namespace Kolvane
