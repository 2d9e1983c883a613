#include "gsmlinkd.h"

#include <cstdio>
#include <new>

namespace gsmlinkd {

JobQueue::~JobQueue() {
    while (take_head()) {
    }
}

void JobQueue::append_job(std::unique_ptr<job_entry> entry) {
    if (!entry) return;
    job_entry* raw = entry.release();
    raw->next = nullptr;
    if (job_tail != nullptr) job_tail->next = raw;
    else job_head = raw;
    job_tail = raw;
}

std::unique_ptr<job_entry> JobQueue::take_head() {
    if (job_head == nullptr) return nullptr;
    std::unique_ptr<job_entry> entry(job_head);
    job_head = entry->next;
    if (job_head == nullptr) job_tail = nullptr;
    entry->next = nullptr;
    return entry;
}

std::unique_ptr<job_entry> JobQueue::take(job_entry* entry) {
    job_entry* before = nullptr;
    for (job_entry* e = job_head; e != nullptr; before = e, e = e->next) {
        if (e != entry) continue;
        if (before == nullptr) job_head = e->next;
        else before->next = e->next;
        if (job_tail == e) job_tail = before;
        e->next = nullptr;
        return std::unique_ptr<job_entry>(e);
    }
    return nullptr;
}

size_t JobQueue::size() const {
    size_t count = 0;
    for (job_entry* e = job_head; e != nullptr; e = e->next) ++count;
    return count;
}

std::unique_ptr<job_entry> make_job_entry(const char* name) {
    // no memory is a null entry for the caller to deal with, not an exception
    std::unique_ptr<job_entry> entry(new (std::nothrow) job_entry());
    if (!entry) return entry;
    std::snprintf(entry->name, sizeof entry->name, "%s", name ? name : "");
    return entry;
}

}  // namespace gsmlinkd
