// The media of one frame queue (see media.h).  A media is made when the
// first client of a queue asks for it and ends with its last client; while
// it lives every client of the queue shares its one reader, shmemsrc with the
// queue's attach ID, so clients come and go without the writer noticing.
#include "media.h"

#include <sys/shm.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "stream_caps.h"

namespace shmrtsp {

namespace {

// The look at the description holds nothing (IDs outside 0..15 never do).
constexpr int kObserverId = 1000;

struct Chain {
    const char *media_type, *parser, *payloader;
};
constexpr Chain kChains[] = {
    {"video/x-h264", "h264parse", "rtph264pay"},
    {"video/x-h265", "h265parse", "rtph265pay"},
};

// 1 with *info, 0 when the queue carries no description, -1 when the block
// or its frame queue is not there (*why).
int read_description(int key, const char *tag, TStreamInfo *info, std::string *why) {
    TShmBlock *block = nullptr;
    // Asked first, so that every client of a block not made yet does not
    // make the library report a failed attach.
    if ((shmget(static_cast<key_t>(key), 0, 0) < 0 && errno == ENOENT) || SharedMem_Attach(&block, 0, key, 0) != 0) {
        *why = "no block under key " + std::to_string(key);
        return -1;
    }
    TShmSector *sector = nullptr;
    int found = -1;
    int mode = 0;
    if (SharedMem_InitSectorByTag(block, &sector, tag, kObserverId) != 0) {
        *why = "block " + std::to_string(key) + " has no sector tagged " + tag;
    } else if (SharedMem_GetSectorType(sector, &mode, nullptr) != 0 || mode != SHM_MODE_STREAM) {
        *why = "sector " + std::string(tag) + " is no frame queue";
    } else {
        found = SharedMem_GetStreamInfo(sector, info);
        if (found < 0) *why = "the stream description of " + std::string(tag) + " is damaged";
    }
    if (sector != nullptr) SharedMem_DeinitSector(&sector);
    SharedMem_Detach(&block);
    return found;
}

struct QueueFactory {
    GstRTSPMediaFactory parent;
    int key;
    int attach_id;
    char tag[36];  // a sector tag: 35 characters and a zero byte
    bool told_fallback;  // said once that the queue carries no description
    GstElement *chain;   // made by construct for the create_element it calls
    gint generation;     // moved on by the end of a stream (atomic)
};
struct QueueFactoryClass {
    GstRTSPMediaFactoryClass parent_class;
};

GType queue_factory_get_type();
G_DEFINE_TYPE(QueueFactory, queue_factory, GST_TYPE_RTSP_MEDIA_FACTORY)

void say(const QueueFactory *self, const std::string &what) {
    fprintf(stderr, "%s: %s: %s\n", g_get_prgname(), self->tag, what.c_str());
}

// The reader and payloader of the queue as it is now, or null (said why).
GstElement *make_chain(QueueFactory *self) {
    TStreamInfo info;
    memset(&info, 0, sizeof info);
    std::string why;
    const int found = read_description(self->key, self->tag, &info, &why);
    if (found < 0) {
        say(self, why + ": not served");
        return nullptr;
    }
    if (found == 0 && !self->told_fallback) {
        say(self, std::string("the frame queue carries no stream description: served as ") + kFallbackCaps);
        self->told_fallback = true;
    }
    GstCaps *caps = caps_of_description(found, info, &why);
    const char *parser = nullptr, *payloader = nullptr;
    if (caps == nullptr || !payload_chain(caps, &parser, &payloader, &why)) {
        say(self, why + ": not served");
        if (caps != nullptr) gst_caps_unref(caps);
        return nullptr;
    }
    GstElement *src = gst_element_factory_make("shmemsrc", nullptr);
    GstElement *parse = gst_element_factory_make(parser, nullptr);
    GstElement *pay = gst_element_factory_make(payloader, "pay0");  // the server looks for pay0
    GstElement *bin = gst_bin_new(nullptr);
    if (src == nullptr || parse == nullptr || pay == nullptr) {
        const char *missing = src == nullptr ? "shmemsrc" : parse == nullptr ? parser : payloader;
        say(self, std::string("GStreamer has no element ") + missing + ": not served");
        for (GstElement *e : {src, parse, pay, bin})
            if (e != nullptr) gst_object_unref(gst_object_ref_sink(e));
        gst_caps_unref(caps);
        return nullptr;
    }
    g_object_set(src, "key", self->key, "tag", self->tag, "attach-id", self->attach_id, "caps", caps, nullptr);
    // Parameter sets before every key frame: a client that joins a running
    // media decodes from the next key frame on.
    g_object_set(pay, "pt", 96, "config-interval", -1, nullptr);
    gst_caps_unref(caps);
    gst_bin_add_many(GST_BIN(bin), src, parse, pay, nullptr);
    if (!gst_element_link_many(src, parse, pay, nullptr)) {
        say(self, std::string("shmemsrc ! ") + parser + " ! " + payloader + " do not link: not served");
        gst_object_unref(gst_object_ref_sink(bin));
        return nullptr;
    }
    return bin;
}

// The media of a stream that ended (the writer ended it, or the block was
// removed) is no longer handed to new clients, also while clients that
// stay hold it: the end moves the factory to the next generation, which
// gen_key puts into the key, so the next client gets a new media and a new
// reader, which finds the writer that came since.  Only the media of the
// current generation moves it.  The ended media is then unprepared, so that
// its reader closes its handle and the queue's attach ID has one reader
// again; its clients, told of the end already, are let go.  The streaming
// thread only asks for that: the main loop does it, since the media's lock
// may be held by someone who waits for that thread.
struct Ending {
    QueueFactory *factory;  // referenced
    gint generation;        // of the media
    GWeakRef media;
};

void free_ending(gpointer data) {
    Ending *e = static_cast<Ending *>(data);
    g_object_unref(e->factory);
    g_weak_ref_clear(&e->media);
    g_free(e);
}

gboolean unprepare_ended(gpointer data) {
    GstRTSPMedia *media = static_cast<GstRTSPMedia *>(g_weak_ref_get(static_cast<GWeakRef *>(data)));
    if (media != nullptr) {
        gst_rtsp_media_unprepare(media);
        g_object_unref(media);
    }
    return G_SOURCE_REMOVE;
}

void free_weak(gpointer data) {
    g_weak_ref_clear(static_cast<GWeakRef *>(data));
    g_free(data);
}

GstPadProbeReturn on_stream_event(GstPad *, GstPadProbeInfo *info, gpointer data) {
    Ending *e = static_cast<Ending *>(data);
    if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_EOS) return GST_PAD_PROBE_OK;
    if (g_atomic_int_compare_and_exchange(&e->factory->generation, e->generation, e->generation + 1))
        say(e->factory, "the stream ended: the next client gets a new reader");
    GWeakRef *media = g_new0(GWeakRef, 1);
    GObject *strong = static_cast<GObject *>(g_weak_ref_get(&e->media));
    g_weak_ref_init(media, strong);
    if (strong != nullptr) g_object_unref(strong);
    g_idle_add_full(G_PRIORITY_DEFAULT, unprepare_ended, media, free_weak);
    return GST_PAD_PROBE_OK;
}

// Called by the server for every new media, under the lock of the factory's
// media (so self->chain is handed over to create_element within it).  A
// queue that cannot be served gives no media, which the client is told.
GstRTSPMedia *queue_factory_construct(GstRTSPMediaFactory *factory, const GstRTSPUrl *url) {
    QueueFactory *self = reinterpret_cast<QueueFactory *>(factory);
    self->chain = make_chain(self);
    if (self->chain == nullptr) return nullptr;
    GstElement *pay = gst_bin_get_by_name(GST_BIN(self->chain), "pay0");
    const gint generation = g_atomic_int_get(&self->generation);
    GstRTSPMedia *media = GST_RTSP_MEDIA_FACTORY_CLASS(queue_factory_parent_class)->construct(factory, url);
    if (self->chain != nullptr) gst_object_unref(gst_object_ref_sink(self->chain));  // not taken
    self->chain = nullptr;
    if (media != nullptr && pay != nullptr) {
        Ending *e = g_new0(Ending, 1);
        e->factory = static_cast<QueueFactory *>(g_object_ref(self));
        e->generation = generation;
        g_weak_ref_init(&e->media, media);
        GstPad *pad = gst_element_get_static_pad(pay, "src");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, on_stream_event, e, free_ending);
        gst_object_unref(pad);
    }
    if (pay != nullptr) gst_object_unref(pay);
    return media;
}

GstElement *queue_factory_create_element(GstRTSPMediaFactory *factory, const GstRTSPUrl *) {
    QueueFactory *self = reinterpret_cast<QueueFactory *>(factory);
    GstElement *chain = self->chain;
    self->chain = nullptr;
    return chain;
}

// One media for the queue whatever the URL's query says, so that no client
// can make a second reader of it; a new one once its stream ended.
gchar *queue_factory_gen_key(GstRTSPMediaFactory *factory, const GstRTSPUrl *) {
    return g_strdup_printf("queue-%d", g_atomic_int_get(&reinterpret_cast<QueueFactory *>(factory)->generation));
}

void queue_factory_class_init(QueueFactoryClass *klass) {
    GstRTSPMediaFactoryClass *f = GST_RTSP_MEDIA_FACTORY_CLASS(klass);
    f->construct = queue_factory_construct;
    f->create_element = queue_factory_create_element;
    f->gen_key = queue_factory_gen_key;
}

void queue_factory_init(QueueFactory *) {}

}  // namespace

GstCaps *caps_of_description(int found, const TStreamInfo &info, std::string *why) {
    if (found <= 0) return gst_caps_from_string(kFallbackCaps);
    GstCaps *caps = gstshmem::description_caps(info);
    if (caps == nullptr)
        *why = "no caps for the codec '" + std::string(info.szCodec, strnlen(info.szCodec, sizeof info.szCodec)) +
               "' of the stream description";
    return caps;
}

bool payload_chain(const GstCaps *caps, const char **parser, const char **payloader, std::string *why) {
    const char *type = gst_caps_get_size(caps) > 0 ? gst_structure_get_name(gst_caps_get_structure(caps, 0)) : "";
    for (const Chain &c : kChains) {
        if (strcmp(type, c.media_type) == 0) {
            *parser = c.parser;
            *payloader = c.payloader;
            return true;
        }
    }
    if (strcmp(type, "video/x-raw") == 0)
        *why = "raw video is not served over RTSP (encode it first, e.g. x264enc ! h264parse ! shmemsink)";
    else
        *why = std::string("no RTP payloader for ") + (type[0] != '\0' ? type : "caps without a media type");
    return false;
}

GstRTSPMediaFactory *queue_factory_new(int key, const char *tag, int attach_id) {
    QueueFactory *self = static_cast<QueueFactory *>(g_object_new(queue_factory_get_type(), nullptr));
    self->key = key;
    self->attach_id = attach_id;
    g_strlcpy(self->tag, tag, sizeof self->tag);
    gst_rtsp_media_factory_set_shared(&self->parent, TRUE);
    return &self->parent;
}

}  // namespace shmrtsp
