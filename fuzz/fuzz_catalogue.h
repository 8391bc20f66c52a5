// fuzz_catalogue.h: the catalogue the request fuzz targets compile against:
// one user relation, T, known by name and id, whose fields a load names;
// every other relation is a system relation.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "engine/requests/metadata/metadata_cache.h"

namespace Kolvane::fuzz {

class RelationTCatalogue : public Kolvane::CatalogueReader {
public:
    RelationTCatalogue(uint16_t id, std::initializer_list<const char*> fields) : id_(id), fields_(fields) {}

    bool relation_id_by_name(Kolvane::EngineContext*, std::string_view name, uint16_t* id) const override {
        if (name != "T")
            return false;
        *id = id_;
        return true;
    }
    bool relation_name_by_id(Kolvane::EngineContext*, uint16_t id, std::string* name) const override {
        if (id != id_)
            return false;
        *name = "T";
        return true;
    }
    // Names T's fields, by their ids in the order given.
    void load_relation(Kolvane::EngineContext* context, Kolvane::RelationBlock* relation) const override {
        for (uint16_t id = 0; id < fields_.size(); ++id)
            Kolvane::META_make_field(context, relation, id, fields_[id]);
    }

private:
    uint16_t id_;
    std::vector<const char*> fields_;
};

}  // namespace Kolvane::fuzz
