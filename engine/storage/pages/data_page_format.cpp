// data_page_format.cpp: the soundness check of a data page image: every
// line of the line array keeps its record inside the page.

#include "engine/storage/pages/data_page_format.h"

namespace Kolvane {

bool DPG_page_image_sound(const uint8_t* page, uint32_t page_size) {
    const RecordPage* data = reinterpret_cast<const RecordPage*>(page);
    const uint32_t lines_end = kDpgLineArray + 4u * data->count;
    if (lines_end > page_size)
        return false;
    for (uint32_t line = 0; line < data->count; ++line) {
        const RecordPageLine entry = data->lines()[line];
        if (entry.offset && !DPG_line_sound(page, page_size, lines_end, entry))
            return false;
    }
    return true;
}

}  // namespace Kolvane
