// Filesystem types and their facets (recognise, mount, format, traits), registered at program
// start by builders in a registry ordered by priority.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "disk/PartitionNode.h"
#include "filesystem/FileBasedFilesystem.h"
#include "filesystem/FilesystemError.h"
#include "filesystem/FilesystemRecognition.h"

namespace Varno {
namespace Filesystem {

// The next facet id of the program-wide counter (the first is 1).
int allocateFacetId();

class FilesystemType {
public:
    class Facet {
    public:
        virtual ~Facet() {}
    };

    // Each facet class gets its id the first time it is asked for.
    template <class F>
    static int facetId() {
        static const int id = allocateFacetId();
        return id;
    }

    FilesystemType(std::string name, int priority) : name_(std::move(name)), priority_(priority) {}

    template <class F>
    void addFacet(F* facet) {
        facets_[facetId<F>()].reset(facet);
    }
    // Null when the type has no facet of that class.
    template <class F>
    F* getFacet() const {
        auto it = facets_.find(facetId<F>());
        return it == facets_.end() ? nullptr : dynamic_cast<F*>(it->second.get());
    }

    const std::string& getName() const { return name_; }
    int getPriority() const { return priority_; }
    std::vector<int>& tags() { return tags_; }

private:
    std::string name_;
    int priority_;
    std::map<int, std::unique_ptr<Facet>> facets_;
    std::vector<int> tags_;
};

class FilesystemRecogniseFacet : public FilesystemType::Facet {
public:
    // Null when the partition does not hold this type.
    virtual FilesystemRecognitionPtr recognise(const Disk::PartitionNodePtr& node) = 0;
};

class FilesystemMountFacet : public FilesystemType::Facet {
public:
    virtual FileBasedFilesystemPtr mount(FilesystemError& error, const Disk::PartitionNodePtr& node,
                                         const FilesystemRecognitionPtr& record, MountMode mountType,
                                         MountForce forceType) = 0;
};

class FilesystemFormatFacet : public FilesystemType::Facet {
public:
    virtual int getFormatCount() = 0;
    virtual int getFormatId(int index) = 0;
    virtual bool format(FilesystemError& error, const Disk::PartitionNodePtr& node, int typeId, const WString& label,
                        uint64_t option1, uint64_t option2, const std::vector<uint8_t>& bootTemplate) = 0;
};

class FilesystemTraitsFacet : public FilesystemType::Facet {
public:
    virtual bool isValidName(const WString& name) = 0;
};

class FatTraitsFacet : public FilesystemTraitsFacet {
public:
    bool isValidName(const WString& name) override;
};

// A registry that static objects join at program start; created by the first, deleted with the last.
template <class T>
class StaticRegistry {
public:
    static std::vector<T>* entries() { return entries_; }

protected:
    static void add(T entry) {
        if (!entries_) entries_ = new std::vector<T>();
        entries_->push_back(entry);
    }
    static void remove(T entry) {
        if (!entries_) return;
        entries_->erase(std::remove(entries_->begin(), entries_->end(), entry), entries_->end());
        if (entries_->empty()) {
            delete entries_;
            entries_ = nullptr;
        }
    }

private:
    static std::vector<T>* entries_;
};

template <class T>
std::vector<T>* StaticRegistry<T>::entries_ = nullptr;

template <class T, class Order>
class PrioritisedStaticRegistry : public StaticRegistry<T> {
public:
    static void insert(T entry) {
        StaticRegistry<T>::add(entry);
        std::stable_sort(StaticRegistry<T>::entries()->begin(), StaticRegistry<T>::entries()->end(), Order());
    }
    static void erase(T entry) { StaticRegistry<T>::remove(entry); }
};

class FilesystemTypeBuilder {
public:
    explicit FilesystemTypeBuilder(int priority);
    virtual ~FilesystemTypeBuilder();
    virtual FilesystemType* build() = 0;
    int getPriority() const { return priority_; }

private:
    int priority_;
};

struct GreaterFilesystemTypePriority {
    bool operator()(const FilesystemTypeBuilder* a, const FilesystemTypeBuilder* b) const {
        return a->getPriority() > b->getPriority();
    }
};

typedef PrioritisedStaticRegistry<FilesystemTypeBuilder*, GreaterFilesystemTypePriority> FilesystemTypeRegistry;

}  // namespace Filesystem
}  // namespace Varno
