/*
 * Turns mDNS announcements into the list of PCs kept in Seen. Avahi's callbacks run on its poll
 * thread, where they copy what they are given into events and push them to the Queue. The thread
 * in browse pops them and feeds the Tracker, which joins the sightings of one name and lets
 * found() decide whether the result is listed. Services and their sightings are thus touched by
 * one thread alone and need no lock. A failure of the client or the browser closes the queue,
 * which ends the loop once the remaining events are used up.
 */
#include "lan/browse.hpp"

#include <arpa/inet.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/domain.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <dbus/dbus.h>

#include "model/origin.hpp"
#include "sys/text.hpp"

namespace lan {

Txt txt_map(const std::vector<TxtItem>& items) {
    Txt txt;
    for (const auto& item : items) {
        std::string value;
        if (item.value && sys::valid_utf8(*item.value)) value = *item.value;
        // A later key wins even with nothing to offer: "name=A" followed by a bare "name" leaves
        // "".
        txt.insert_or_assign(item.key, std::move(value));
    }
    return txt;
}

std::optional<Found> found(const std::vector<Address>& addresses, std::uint16_t port, const Txt& txt) {
    auto trimmed = [&](const char* key) -> std::optional<std::string> {
        auto it = txt.find(key);
        if (it == txt.end()) return std::nullopt;
        return std::string(sys::trim(it->second));
    };

    // A missing key gives nullopt, which also differs from "1", so an announcement without a
    // version is refused.
    if (trimmed("v") != "1") return std::nullopt;
    if (port == 0) return std::nullopt;
    auto hid = trimmed("hid");
    // The limit of 128 counts bytes after trimming, not characters.
    if (!hid || hid->empty() || hid->size() > 128) return std::nullopt;
    // A missing pin is read as an empty one, and valid_pin decides on both alike.
    std::string pin = trimmed("pin").value_or("");
    if (!model::valid_pin(pin)) return std::nullopt;
    // The fallback to front() below relies on this.
    if (addresses.empty()) return std::nullopt;

    Found record;
    // The first IPv4 address wins wherever it stands in the list. An IPv6 one needs brackets, or
    // its colons would run into the port's.
    auto v4 = std::find_if(addresses.begin(), addresses.end(), [](const Address& a) { return a.is_v4(); });
    if (v4 != addresses.end())
        record.origin = "https://" + v4->to_string() + ":" + std::to_string(port);
    else
        record.origin = "https://[" + addresses.front().to_string() + "]:" + std::to_string(port);
    record.name = model::filter_name(trimmed("name").value_or(""));
    if (record.name.empty()) record.name = "PC";
    record.hid = std::move(*hid);
    record.pin = std::move(pin);
    return record;
}

void Tracker::apply(const Event& event, Seen& seen) {
    if (const auto* resolved = std::get_if<Resolved>(&event)) {
        // Creates the service at its first sighting; later ones add to the same entry.
        Service& service = services_[resolved->full_name];
        auto& addresses = service.addresses;
        auto same = std::find_if(addresses.begin(), addresses.end(),
                                 [&](const auto& entry) { return entry.first == resolved->where; });
        // A known sighting keeps its place and only changes its address, so the order found()
        // chooses by stays steady.
        if (same != addresses.end())
            same->second = resolved->address;
        else
            addresses.emplace_back(resolved->where, resolved->address);
        // Port and TXT belong to the whole service: the latest report replaces them, whichever
        // sighting it came from.
        service.port = resolved->port;
        service.txt = resolved->txt;
        publish(resolved->full_name, service, seen);
        return;
    }

    const auto& removed = std::get<Removed>(event);
    auto it = services_.find(removed.full_name);
    // The browser also reports the removal of services that never resolved; there is nothing to
    // undo for them.
    if (it == services_.end()) return;
    std::erase_if(it->second.addresses, [&](const auto& entry) { return entry.first == removed.where; });
    // A PC seen over IPv4 and IPv6 on one interface has two sightings. Removing the first
    // republishes it with the other address, removing the second takes it off the list.
    if (it->second.addresses.empty()) {
        services_.erase(it);
        seen.remove(removed.full_name);
    } else {
        // Still announced elsewhere; its first address may have changed.
        publish(removed.full_name, it->second, seen);
    }
}

void Tracker::publish(const std::string& full_name, const Service& service, Seen& seen) {
    std::vector<Address> addresses;
    for (const auto& [where, address] : service.addresses) addresses.push_back(address);
    // A rejected announcement leaves any earlier record of the name in place.
    if (auto record = found(addresses, service.port, txt_map(service.txt))) seen.put(full_name, std::move(*record));
}

namespace {

// Events from the Avahi poll thread to the "lan-browse" thread.
class Queue {
public:
    void push(Event event) {
        {
            std::lock_guard lock(mutex_);
            // Events after closing are dropped, while those already queued are still handed out.
            if (closed_) return;
            events_.push_back(std::move(event));
        }
        // Notified after the lock is released, so the woken thread does not run straight into a
        // held mutex.
        ready_.notify_one();
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_one();
    }
    // Nothing once closed and drained.
    std::optional<Event> pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return closed_ || !events_.empty(); });
        // The wait ends with an empty queue only when it is closed, so an empty result means the
        // end, not a pause.
        if (events_.empty()) return std::nullopt;
        Event event = std::move(events_.front());
        events_.pop_front();
        return event;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Event> events_;
    bool closed_ = false;
};

// Joins the parts into one name with a closing dot: "Desk", "_tarvel._tcp" and "local" give
// "Desk._tarvel._tcp.local.". Both callbacks build their names here, so a removal matches the
// service it ends.
std::optional<std::string> full_name(const char* name, const char* type, const char* domain) {
    char buffer[AVAHI_DOMAIN_NAME_MAX];
    if (avahi_service_name_join(buffer, sizeof buffer, name, type, domain) < 0) return std::nullopt;
    return std::string(buffer) + ".";
}

Address to_address(const AvahiAddress& a) {
    // Avahi keeps IPv4 in network byte order, while address_v4 takes a number in host order. IPv6
    // is a plain byte array on both sides and is copied as it is.
    if (a.proto == AVAHI_PROTO_INET) return boost::asio::ip::address_v4(ntohl(a.data.ipv4.address));
    boost::asio::ip::address_v6::bytes_type bytes;
    std::copy(std::begin(a.data.ipv6.address), std::end(a.data.ipv6.address), bytes.begin());
    return boost::asio::ip::address_v6(bytes);
}

// Keeps the order of Avahi's list, which txt_map relies on when a key comes twice. Entries that
// cannot be split are skipped.
std::vector<TxtItem> to_items(AvahiStringList* list) {
    std::vector<TxtItem> items;
    for (AvahiStringList* l = list; l; l = avahi_string_list_get_next(l)) {
        char* key = nullptr;
        char* value = nullptr;
        size_t size = 0;
        if (avahi_string_list_get_pair(l, &key, &value, &size) < 0) continue;
        TxtItem item{key ? key : "", std::nullopt};
        // Built with its size, because a TXT value may contain zero bytes.
        if (value) item.value = std::string(value, size);
        // avahi_string_list_get_pair allocates both strings for the caller; the item holds copies
        // by now.
        avahi_free(key);
        avahi_free(value);
        items.push_back(std::move(item));
    }
    return items;
}

// The Avahi client, its browser and one resolver per sighting. Avahi calls
// back on its own poll thread; everything found goes through the queue.
class Session {
public:
    explicit Session(Queue& queue) : queue_(queue) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Stops the poll thread first, so that no callback runs while its objects are freed. Resolvers
    // and browser go before the client, since avahi_client_free frees whatever is still attached
    // to it. The null checks cover a start() that gave up halfway.
    ~Session() {
        if (running_) avahi_threaded_poll_stop(poll_);
        for (auto& [key, resolver] : resolvers_) avahi_service_resolver_free(resolver);
        if (browser_) avahi_service_browser_free(browser_);
        if (client_) avahi_client_free(client_);
        if (poll_) avahi_threaded_poll_free(poll_);
    }

    bool start() {
        poll_ = avahi_threaded_poll_new();
        if (!poll_) return false;
        int error = 0;
        // No NO_FAIL flag: without a daemon the desk simply lists nothing.
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), on_client, this, &error);
        if (!client_) return false;
        browser_ = avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, "_tarvel._tcp", "local",
                                             AvahiLookupFlags(0), on_browse, this);
        if (!browser_) return false;
        // Started last: with no poll thread before this, client and browser can be set up without
        // its lock.
        if (avahi_threaded_poll_start(poll_) < 0) return false;
        running_ = true;
        return true;
    }

private:
    using Key = std::tuple<int, int, std::string, std::string, std::string>;

    static void on_client(AvahiClient*, AvahiClientState state, void* self) {
        if (state == AVAHI_CLIENT_FAILURE) static_cast<Session*>(self)->queue_.close();
    }

    static void on_browse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                          const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* data) {
        auto* self = static_cast<Session*>(data);
        if (event == AVAHI_BROWSER_FAILURE) {
            self->queue_.close();
            return;
        }
        // The other events come without a name, type or domain, and building the key from null
        // pointers would be undefined.
        if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
        Key key{interface, protocol, name, type, domain};
        if (event == AVAHI_BROWSER_NEW) {
            // A repeated report would otherwise open a second resolver that the map could not
            // hold.
            if (self->resolvers_.contains(key)) return;
            // Kept open, so later changes to the TXT record are reported too.
            auto* resolver = avahi_service_resolver_new(self->client_, interface, protocol, name, type, domain, protocol,
                                                        AvahiLookupFlags(0), on_resolve, self);
            if (resolver) self->resolvers_.emplace(std::move(key), resolver);
            return;
        }
        if (auto it = self->resolvers_.find(key); it != self->resolvers_.end()) {
            // Freed before the removal is queued, so this resolver cannot report the service again
            // behind it.
            avahi_service_resolver_free(it->second);
            self->resolvers_.erase(it);
        }
        if (auto full = full_name(name, type, domain))
            self->queue_.push(Removed{*full, Sighting{interface, protocol}});
    }

    static void on_resolve(AvahiServiceResolver*, AvahiIfIndex interface, AvahiProtocol protocol,
                           AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                           const char*, const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                           AvahiLookupResultFlags, void* data) {
        if (event != AVAHI_RESOLVER_FOUND || !address) return;
        auto full = full_name(name, type, domain);
        if (!full) return;
        // Everything is copied into the event, as Avahi's pointers hold only during the callback.
        static_cast<Session*>(data)->queue_.push(
            Resolved{*full, Sighting{interface, protocol}, to_address(*address), port, to_items(txt)});
    }

    Queue& queue_;
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiServiceBrowser* browser_ = nullptr;
    std::map<Key, AvahiServiceResolver*> resolvers_;  // touched only on the poll thread, or once it has stopped
    bool running_ = false;
};

}  // namespace

void browse(std::shared_ptr<Seen> seen) {
    // Declared before the session and so destroyed after it: callbacks may push until the
    // session's destructor has stopped the poll thread.
    Queue queue;
    Session session(queue);
    if (!session.start()) return;
    Tracker tracker;
    while (auto event = queue.pop()) tracker.apply(*event, *seen);
}

void start_browsing(std::shared_ptr<Seen> seen) {
    // libdbus makes its global locks on first use and checks for them without
    // a lock; made here, before the thread, they are in place for every later
    // user (the window's accessibility bridge uses libdbus on the main thread).
    dbus_threads_init_default();
    try {
        // The thread holds its own share of `seen`, so the map lives on even if the caller lets go
        // of it.
        std::thread([seen = std::move(seen)] {
            ::pthread_setname_np(::pthread_self(), "lan-browse");
            browse(seen);
        }).detach();
    } catch (const std::system_error&) {
        // Without the thread nothing is ever listed; the desk runs on.
    }
}

}  // namespace lan
