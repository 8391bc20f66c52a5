// intl_objects.cpp: the character set's destructor, which releases the
// converters it owns.
#include "engine/data/intl/intl_objects.h"

namespace Kolvane {

CharsetObject::~CharsetObject() {
    delete to_ucs2;
    delete from_ucs2;
}

}  // namespace Kolvane
