// SPDX-License-Identifier: MIT
// The Python module `vornel`: the frame session (vornel_session.h) on NumPy frames. A Filter is
// one session; its settings are the parameter table's, given as the setting text and by id;
// a frame is an H x W x 3 or H x W x 4 uint8 array in RGB or BGR order, with any strides.
//
// A frame goes to the session as it lies where it already is a frame of 32-bit words: four
// channels, the pixels 4 bytes apart, the channels 1 byte apart, rows on a 4-byte boundary.
// Every other layout (three channels, pixels or channels elsewhere, a misaligned view) is
// packed into the filter's own words, filtered there and unpacked into the output. Packing puts
// the array's channels 0, 1, 2 into bits 0-7, 8-15, 16-23 and channel 3 into bits 24-31: since
// the colours share one set of coefficients, the order of the first three does not change a
// result, and the alpha, last in RGBA and BGRA alike, lands where the session keeps it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vornel_params.h"
#include "vornel_presets.h"
#include "vornel_session.h"

namespace py = pybind11;

namespace {

// The ids of the table, for a message that lists them.
std::string parameter_ids() {
  // The separator goes before each id except the first, so two ids a0 and a1 give "a0, a1".
  std::string ids;
  for (int i = 0; i < kVornelParamCount; ++i) ids += (i ? ", " : "") + std::string(kVornelParams[i].id);
  return ids;
}

// Text of a bound for an error message: vornel_shortest writes into the buffer, and when it
// returns 0 std::to_string stands in, with its fixed six decimals.
std::string number_text(double v) {
  char buf[32];
  return vornel_shortest(v, buf, sizeof buf) ? std::string(buf) : std::to_string(v);
}

// Reads a setting text into s's coefficients, or raises ValueError.
void apply_setting_text(VornelSettings& s, const std::string& text) {
  // The text is parsed straight into s, so callers pass a copy of the live settings, as
  // settings_from does; a text that fails then leaves the Filter's own settings alone.
  if (!vornel_setting_parse(text.c_str(), &s.coefficients))
    throw py::value_error("not a setting: '" + text +
                          "' (a preset's name, lowpass or lowpass:CUTOFF, and NAME:VALUE for a coefficient "
                          "in its bounds, such as 'trails' or 'a0:0.25 b1:-0.75')");
}

// Sets one parameter by its id from a Python value, or raises: TypeError for an id the table
// lacks or a value of the wrong type, ValueError for a value outside the parameter's range.
void apply_parameter(VornelSettings& s, const std::string& id, const py::handle& value) {
  // The id is looked up before the value is examined, so a misspelt keyword raises TypeError
  // whatever its value is, as Python does for an unexpected argument.
  const VornelParam* p = vornel_param_find(id.c_str());
  if (p == nullptr) throw py::type_error("no parameter '" + id + "'; the parameters are " + parameter_ids());
  double v = 0;
  switch (p->kind) {
    case VORNEL_PARAM_NUMBER: {
      // Python's bool is a subclass of int, so it has to be refused by name; otherwise a0=True
      // would pass as 1.
      if (py::isinstance<py::bool_>(value) || !(py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value)))
        throw py::type_error(id + " is a number, not " + std::string(py::str(py::type::of(value).attr("__name__"))));
      v = value.cast<double>();
      // vornel_settings_set would bring an out-of-bounds number silently into its bounds; the
      // check here makes it an error instead. A NaN is false in both comparisons, so isfinite has
      // to catch it.
      if (!std::isfinite(v) || v < p->lower || v > p->upper)
        throw py::value_error(id + " must be in " + number_text(p->lower) + ".." + number_text(p->upper) + ", not " +
                              std::string(py::str(value)));
      break;
    }
    case VORNEL_PARAM_SWITCH: {
      // 0 and 1 count as False and True; 2 has the right type but raises ValueError below, and 1.0
      // raises TypeError.
      if (!py::isinstance<py::bool_>(value) && !py::isinstance<py::int_>(value))
        throw py::type_error(id + " is a switch (True or False), not " +
                             std::string(py::str(py::type::of(value).attr("__name__"))));
      const long n = value.cast<long>();
      if (n != 0 && n != 1) throw py::value_error(id + " is a switch (True or False), not " + std::to_string(n));
      v = static_cast<double>(n);
      break;
    }
    case VORNEL_PARAM_LEVEL: {
      if (py::isinstance<py::bool_>(value) || !py::isinstance<py::int_>(value))
        throw py::type_error(id + " is a whole number of levels, not " +
                             std::string(py::str(py::type::of(value).attr("__name__"))));
      const py::int_ n = py::reinterpret_borrow<py::int_>(value);
      // The bounds are compared as Python integers, which have no size limit, before anything
      // becomes a C long. A value such as 10**30 therefore gets the range message rather than a
      // failed conversion.
      if (n < py::int_(static_cast<long>(p->lower)) || n > py::int_(static_cast<long>(p->upper)))
        throw py::value_error(id + " must be in " + number_text(p->lower) + ".." + number_text(p->upper) +
                              " (0 is off), not " + std::string(py::str(value)));
      v = static_cast<double>(n.cast<long>());
      break;
    }
    case VORNEL_PARAM_CHOICE: {
      std::string words = p->choices;
      // The table separates a choice's words by semicolons; for the messages "keep;filter" becomes
      // "keep filter".
      for (char& c : words)
        if (c == ';') c = ' ';
      if (!py::isinstance<py::str>(value))
        throw py::type_error(id + " is one of the words " + words + ", not " +
                             std::string(py::str(py::type::of(value).attr("__name__"))));
      // A choice travels as its position in the table's list, counted from 0; a negative result
      // means that the word is not in the list.
      const int at = vornel_param_choice(p, value.cast<std::string>().c_str());
      if (at < 0) throw py::value_error(id + " is one of the words " + words + ", not '" + value.cast<std::string>() + "'");
      v = at;
      break;
    }
  }
  // The checks above leave a value in the form the setter takes for its kind: a number in its
  // bounds, 0 or 1, a whole level, or a choice's position.
  if (!vornel_settings_set(&s, p->id, v)) throw py::value_error("the parameter table refused " + id);
}

// New settings: `base`, then the setting text, then the parameters by id. Nothing is changed
// until all of them have been read.
VornelSettings settings_from(const VornelSettings& base, const py::object& setting, const py::kwargs& params) {
  // All the work is done on this copy. An exception from any later step drops it, and base stays
  // as the caller had it.
  VornelSettings s = base;
  if (!setting.is_none()) {
    if (!py::isinstance<py::str>(setting))
      throw py::type_error("the setting is a text, such as 'trails' or 'a0:0.25 b1:-0.75', not " +
                           std::string(py::str(py::type::of(setting).attr("__name__"))));
    apply_setting_text(s, setting.cast<std::string>());
  }
  // The keywords come after the text and so win over it: Filter('trails', a0=0.5) takes the preset
  // and then replaces its a0.
  for (const auto& item : params) apply_parameter(s, item.first.cast<std::string>(), item.second);
  return s;
}

// The inverse of apply_parameter: the table's double becomes the Python type of its kind, so that
// a value read here can be given back to set.
py::object parameter_value(const VornelSettings& s, const VornelParam* p) {
  const double v = vornel_settings_get(&s, p->id);
  switch (p->kind) {
    case VORNEL_PARAM_SWITCH: return py::bool_(v >= 0.5);
    case VORNEL_PARAM_CHOICE: {
      char word[64];
      // A position for which the table has no word falls through to the plain number, so reading a
      // value does not raise for it.
      if (vornel_param_choice_word(p, static_cast<int>(v), word, sizeof word)) return py::str(word);
      return py::float_(v);
    }
    case VORNEL_PARAM_LEVEL: return py::int_(static_cast<long>(v));
    case VORNEL_PARAM_NUMBER: break;
  }
  return py::float_(v);
}

// A frame as the session would take it in place: its first pixel and its row stride, or null.
struct Layout {
  // The address of row 0, column 0, channel 0. With a negative stride this is not the lowest
  // address of the frame.
  unsigned char* data = nullptr;
  ptrdiff_t stride[3] = {0, 0, 0};
  ptrdiff_t height = 0, width = 0, channels = 0;
  bool words = false;  // a frame of 32-bit words as it lies
  // The row stride for the session, in bytes; it differs from stride[0] only for a frame of one
  // row, and has a use only when words is true.
  ptrdiff_t word_stride = 0;

  const unsigned char* lowest() const { return data + extent(false); }
  const unsigned char* highest() const { return data + extent(true); }
  // Byte offset from data to the far end of the frame in one direction: the high end sums the
  // positive strides, the low end the negative ones. A bottom-up frame of 2 x 3 x 4 with strides
  // -12, 4, 1 has the low offset -12 and the high offset 4 * 2 + 1 * 3 = 11. The high one is that
  // of the last byte itself, not one past it.
  ptrdiff_t extent(bool high) const {
    ptrdiff_t at = 0;
    const ptrdiff_t n[3] = {height, width, channels};
    for (int k = 0; k < 3; ++k)
      if ((stride[k] > 0) == high && stride[k] != 0) at += stride[k] * (n[k] - 1);
    return at;
  }
};

Layout layout_of(py::array& a, bool writeable) {
  Layout l;
  // mutable_data raises for a read-only array, so the input goes through data() and may be
  // read-only. The const is cast away just so that one struct serves both; an input's Layout is
  // only read through.
  l.data = static_cast<unsigned char*>(writeable ? a.mutable_data() : const_cast<void*>(a.data()));
  l.height = a.shape(0);
  l.width = a.shape(1);
  l.channels = a.shape(2);
  for (int k = 0; k < 3; ++k) l.stride[k] = a.strides(k);
  // With a single row the array's row stride is never stepped over and may hold any value, so the
  // tight stride takes its place. Otherwise such a frame could fail the tests below for no reason.
  l.word_stride = l.height == 1 ? 4 * l.width : l.stride[0];
  const ptrdiff_t magnitude = l.word_stride < 0 ? -l.word_stride : l.word_stride;
  // These are the session's own demands on a buffer: whole aligned words and rows at least 4 *
  // width bytes apart in either direction. A view with reversed channels (stride -1) or one row
  // broadcast over the height (stride 0) fails them and is packed.
  l.words = l.channels == 4 && l.stride[1] == 4 && l.stride[2] == 1 &&
            reinterpret_cast<uintptr_t>(l.data) % alignof(uint32_t) == 0 && l.word_stride % 4 == 0 &&
            magnitude >= 4 * l.width;
  return l;
}

// Rows of three bytes a pixel, one after another: a pixel's word is then the four bytes from
// its first on, the fourth (the next pixel's) masked off, and on the way back each pixel's four
// bytes are written in turn, the next pixel writing over the fourth. The last pixel of a row
// goes a byte at a time, so that nothing past the row is read or written.
bool packed_three(const Layout& l) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // The rows themselves may lie at any stride; only the bytes within a row must be contiguous. The
  // shortcut needs a little-endian machine, where the first byte of a pixel lands in bits 0-7, as
  // the byte-wise path puts it.
  return l.channels == 3 && l.stride[1] == 3 && l.stride[2] == 1;
#else
  (void)l;
  return false;
#endif
}

// Fills height x width words with no gap between rows, whatever the strides of the array; a
// negative row stride simply walks backwards from data. It uses no Python call, since frame runs
// it without the interpreter's lock.
void pack(const Layout& l, uint32_t* words) {
  for (ptrdiff_t y = 0; y < l.height; ++y) {
    const unsigned char* p = l.data + y * l.stride[0];
    uint32_t* w = words + y * l.width;
    const ptrdiff_t px = l.stride[1], ch = l.stride[2];
    if (packed_three(l)) {
      ptrdiff_t x = 0;
      // Stops one pixel short of the row's end, because a four-byte read there would pass it. A
      // row of one pixel skips the loop.
      for (; x + 1 < l.width; ++x) {
        uint32_t v;
        // memcpy because the address 3 * x is seldom on a word boundary. The bytes 10, 20, 30, 40
        // load as 0x281E140A, and the mask leaves 0x001E140A: the 40 belongs to the next pixel.
        std::memcpy(&v, p + 3 * x, 4);
        w[x] = v & 0x00FFFFFFu;
      }
      // x is now width - 1, so p moves to the last pixel. There is one, as frame_array refuses a
      // width of 0.
      p += 3 * x;
      w[x] = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
    } else if (l.channels == 4) {
      for (ptrdiff_t x = 0; x < l.width; ++x, p += px)
        w[x] = uint32_t(p[0]) | uint32_t(p[ch]) << 8 | uint32_t(p[2 * ch]) << 16 | uint32_t(p[3 * ch]) << 24;
    } else {
      // Bits 24-31 stay 0 here, as they do on the three-byte path.
      for (ptrdiff_t x = 0; x < l.width; ++x, p += px)
        w[x] = uint32_t(p[0]) | uint32_t(p[ch]) << 8 | uint32_t(p[2 * ch]) << 16;
    }
  }
}

// The way back from pack, with the same places of the channels in the word. x is shared by the two
// loops: the first leaves the last pixel of a packed row to the second, which for other layouts
// does the whole row.
void unpack(const uint32_t* words, const Layout& l) {
  for (ptrdiff_t y = 0; y < l.height; ++y) {
    unsigned char* p = l.data + y * l.stride[0];
    const uint32_t* w = words + y * l.width;
    const ptrdiff_t px = l.stride[1], ch = l.stride[2];
    ptrdiff_t x = 0;
    if (packed_three(l)) {
      // Each copy also spills its fourth byte onto the next pixel's first, which the next step
      // overwrites. The pixels must therefore be written from left to right.
      for (; x + 1 < l.width; ++x, p += 3) std::memcpy(p, &w[x], 4);
    }
    for (; x < l.width; ++x, p += px) {
      p[0] = uint8_t(w[x]);
      p[ch] = uint8_t(w[x] >> 8);
      p[2 * ch] = uint8_t(w[x] >> 16);
      if (l.channels == 4) p[3 * ch] = uint8_t(w[x] >> 24);
    }
  }
}

// Writes a shape as Python prints a tuple, with the trailing comma for one dimension: (480, 640,
// 3) or (5,).
std::string shape_text(const py::array& a) {
  std::string t = "(";
  for (py::ssize_t k = 0; k < a.ndim(); ++k) t += (k ? ", " : "") + std::to_string(a.shape(k));
  return t + (a.ndim() == 1 ? ",)" : ")");
}

// A frame argument checked: a NumPy uint8 array of shape (height, width, 3 or 4).
py::array frame_array(const py::object& o, const char* what) {
  // Only real arrays are taken, with no conversion: a converted out would be a temporary, and the
  // caller would never see the result.
  if (!py::isinstance<py::array>(o))
    throw py::type_error(std::string(what) + " must be a NumPy array of shape (height, width, 3 or 4), not " +
                         std::string(py::str(py::type::of(o).attr("__name__"))));
  py::array a = py::reinterpret_borrow<py::array>(o);
  if (!a.dtype().is(py::dtype::of<uint8_t>()))
    throw py::type_error(std::string(what) + " must be of dtype uint8, not " + std::string(py::str(a.dtype())));
  // Empty frames are refused here, so the code after it can count on at least one row and one
  // pixel in each row.
  if (a.ndim() != 3 || (a.shape(2) != 3 && a.shape(2) != 4) || a.shape(0) < 1 || a.shape(1) < 1)
    throw py::value_error(std::string(what) + " must have the shape (height, width, 3) or (height, width, 4), not " +
                          shape_text(a));
  // The session takes its sizes as int; past this check the casts in frame lose nothing.
  if (a.shape(0) > INT32_MAX || a.shape(1) > INT32_MAX)
    throw py::value_error(std::string(what) + " is too large for a frame: " + shape_text(a));
  return a;
}

// Joins one session to a copy of its settings and to scratch buffers for frames that must be
// packed. Calls that touch the session (set, flush, frame) first take busy_ through Use. The
// getters read only settings_ and events_, which change while the interpreter's lock is held, so
// they also work while another thread is filtering.
class Filter {
 public:
  Filter(const py::object& setting, const py::kwargs& params) {
    VornelSettings defaults;
    vornel_settings_default(&defaults);
    settings_ = settings_from(defaults, setting, params);
    // A failed open leaves session_ null, so throwing from here, where the destructor will not
    // run, leaks nothing.
    const int r = vornel_session_open(&session_, &settings_);
    if (r == VORNEL_ERROR_MEMORY) throw std::bad_alloc();
    if (r != VORNEL_OK) throw std::runtime_error("the frame session did not open");
    session_alpha_ = settings_.alpha;
  }
  ~Filter() { vornel_session_close(&session_); }
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  void set(const py::object& setting, const py::kwargs& params) {
    const Use use(*this);
    // Starts from the current settings, so what is not named keeps its value. An error in any
    // argument is raised here, before the session has seen anything.
    const VornelSettings s = settings_from(settings_, setting, params);
    // Gives the session the alpha choice of the table even in the middle of a three-channel
    // stream; the next frame call sees the difference and puts VORNEL_ALPHA_NONE back.
    commit(s, s.alpha);
  }

  py::object get(const std::string& id) const {
    const VornelParam* p = vornel_param_find(id.c_str());
    if (p == nullptr) throw py::key_error("no parameter '" + id + "'; the parameters are " + parameter_ids());
    // Read from settings_ rather than from the session, whose alpha may be VORNEL_ALPHA_NONE for
    // the sake of three-channel frames; the caller sees the choice that was made.
    return parameter_value(settings_, p);
  }

  py::dict parameters() const {
    py::dict d;
    for (int i = 0; i < kVornelParamCount; ++i) d[kVornelParams[i].id] = parameter_value(settings_, &kVornelParams[i]);
    return d;
  }

  std::string setting() const {
    char buf[512];
    if (!vornel_setting_format(&settings_.coefficients, buf, sizeof buf)) throw std::runtime_error("setting too long");
    return buf;
  }

  void flush() {
    const Use use(*this);
    vornel_session_flush(session_);
  }

  int events() const { return events_; }

  // Checks every argument, decides for input and output separately whether the session can use the
  // array in place, tells the session about the alpha if that changed, and then filters without
  // the interpreter's lock. An argument error is raised before the session is called, so the
  // stream goes on as if that call had not been made.
  py::array frame(const py::object& frame_object, const py::object& time_object, const py::object& out_object,
                  const std::string& order) {
    py::array in = frame_array(frame_object, "the frame");
    const py::ssize_t channels = in.shape(2);
    check_order(order, channels);
    // NaN is the session's sign for a frame without a time, so None becomes simply the next frame.
    double time = NAN;
    if (!time_object.is_none()) {
      if (py::isinstance<py::bool_>(time_object) ||
          !(py::isinstance<py::int_>(time_object) || py::isinstance<py::float_>(time_object)))
        throw py::type_error("the time is a number (or None), not " +
                             std::string(py::str(py::type::of(time_object).attr("__name__"))));
      time = time_object.cast<double>();
    }
    py::array out;
    if (out_object.is_none()) {
      // A new array is contiguous, so with four channels it has the layout of words and the
      // session writes into it directly.
      out = py::array(py::dtype::of<uint8_t>(), {in.shape(0), in.shape(1), channels});
    } else {
      out = frame_array(out_object, "out");
      if (out.shape(0) != in.shape(0) || out.shape(1) != in.shape(1) || out.shape(2) != channels)
        throw py::value_error("out has the shape " + shape_text(out) + ", the frame " + shape_text(in));
      // Tested here so that the caller gets a ValueError naming out, before layout_of asks for a
      // writable pointer.
      if (!out.writeable()) throw py::value_error("out is read-only");
    }

    // Taken before the scratch buffers are touched, since they belong to the Filter and a second
    // call would resize them under a running one. Every way out of the function, exceptions
    // included, releases it.
    const Use use(*this);
    const Layout li = layout_of(in, false), lo = layout_of(out, true);
    const int w = static_cast<int>(li.width), h = static_cast<int>(li.height);
    // The session takes the input and the output as one buffer with one stride, or apart.
    const bool same = li.data == lo.data && li.words && lo.words && li.word_stride == lo.word_stride;
    // Compares whole address ranges, so two halves of one image, side by side, count as
    // overlapping although they share no pixel, and so do buffers up to 3 bytes apart. A false
    // alarm costs a copy of the input and changes no result.
    const bool overlap = !same && li.lowest() <= lo.highest() + 3 && lo.lowest() <= li.highest() + 3;
    // On an overlap only the input is copied: once it is packed aside, the output can be written
    // over the original in place.
    const bool in_direct = li.words && !overlap, out_direct = lo.words;
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    // The buffers grow outside the unlocked part and are reused by later frames. The size is
    // tested first, or a frame that the session would refuse could make this allocate 4 GiB or
    // more (2^30 words of 4 bytes).
    if ((!in_direct && in_words_.size() < n) || (!out_direct && out_words_.size() < n)) {
      if (n >= (size_t(1) << 30)) throw py::value_error("a frame of 2^30 pixels or more: " + shape_text(in));
      if (!in_direct) in_words_.resize(n);
      if (!out_direct) out_words_.resize(n);
    }
    // Three channels have no alpha: the session puts nothing into bits 24-31 then.
    const int alpha = channels == 4 ? settings_.alpha : VORNEL_ALPHA_NONE;
    // Only a change is passed on. With alpha='filter', a three-channel frame switches the session
    // to VORNEL_ALPHA_NONE while settings_ keeps 'filter', and the next four-channel frame
    // switches it back, which starts the alpha afresh.
    if (alpha != session_alpha_) commit(settings_, alpha);

    int r;
    {
      // Nothing in this block may touch a Python object or raise a Python error. It works on the
      // raw addresses in li and lo; the local in and out hold references that keep the arrays
      // alive meanwhile.
      py::gil_scoped_release unlocked;
      const void* src = li.data;
      ptrdiff_t src_stride = li.word_stride;
      if (!in_direct) {
        pack(li, in_words_.data());
        src = in_words_.data();
        src_stride = 4 * static_cast<ptrdiff_t>(w);
      }
      void* dst = out_direct ? static_cast<void*>(lo.data) : static_cast<void*>(out_words_.data());
      const ptrdiff_t dst_stride = out_direct ? lo.word_stride : 4 * static_cast<ptrdiff_t>(w);
      r = vornel_session_frame(session_, time, src, src_stride, dst, dst_stride, w, h);
      // Unpacked only on success, so that a failed call leaves a packed output untouched, as the
      // session itself does with a direct one.
      if (r >= 0 && !out_direct) unpack(out_words_.data(), lo);
    }
    // The lock is held again here, which building the messages needs. A failure leaves events_
    // with the bits of the last frame that succeeded.
    if (r == VORNEL_ERROR_MEMORY) throw std::bad_alloc();
    if (r == VORNEL_ERROR_SIZE) throw py::value_error("a frame of 2^30 pixels or more: " + shape_text(in));
    if (r < 0) throw py::value_error("the frame session refused the frame " + shape_text(in));
    events_ = r;
    // When out was given this is the caller's own array object, not a copy.
    return out;
  }

 private:
  // One thread at a time: a second thread's call while one runs (the frame call lets go of
  // the interpreter's lock) raises instead of waiting or racing.
  struct Use {
    explicit Use(Filter& f) : f(f) {
      // exchange sets the flag and returns its old value in one step, so only one caller can see
      // false. When this throws, the destructor does not run, and the flag stays set for the call
      // that owns it.
      if (f.busy_.exchange(true)) throw std::runtime_error("the Filter is in use by another thread");
    }
    ~Use() { f.busy_.store(false); }
    Filter& f;
  };

  // The order is only checked and never reaches the session, as it does not alter a result. Case
  // is ignored, so 'BGR' passes; 'rgb' is accepted for four channels, but 'rgba' is refused for
  // three.
  static void check_order(const std::string& order, py::ssize_t channels) {
    std::string o = order;
    for (char& c : o) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const bool colours = o == "rgb" || o == "bgr";
    const bool with_alpha = o == "rgba" || o == "bgra";
    if (!colours && !with_alpha)
      throw py::value_error("the order is 'rgb' or 'bgr' (with the alpha last: 'rgba', 'bgra'), not '" + order + "'");
    if (with_alpha && channels != 4)
      throw py::value_error("the order '" + order + "' has an alpha, the frame has 3 channels");
  }

  // The session gets s with the alpha put in its place, while settings_ keeps s as the user chose
  // it. The members change only after the session has accepted, so the two stay in step when it
  // refuses.
  void commit(const VornelSettings& s, int alpha) {
    VornelSettings given = s;
    given.alpha = alpha;
    const int r = vornel_session_set(session_, &given);
    if (r == VORNEL_ERROR_MEMORY) throw std::bad_alloc();
    if (r != VORNEL_OK) throw std::runtime_error("the frame session refused the settings");
    settings_ = s;
    session_alpha_ = alpha;
  }

  VornelSession* session_ = nullptr;
  VornelSettings settings_{};
  // The alpha the session was last given, which differs from settings_.alpha after a three-channel
  // frame.
  int session_alpha_ = VORNEL_ALPHA_KEEP;
  int events_ = 0;
  // Scratch frames of packed words, kept between calls so that a steady stream does not allocate
  // for each frame.
  std::vector<uint32_t> in_words_, out_words_;
  std::atomic<bool> busy_{false};
};

}  // namespace

PYBIND11_MODULE(vornel, m) {
  m.doc() = R"(vornel's temporal recursive filter on NumPy frames, through the core library's frame session.

A Filter filters a stream of frames: each pixel's red, green and blue over time by
y[n] = (a0 x[n] + a1 x[n-1] + a2 x[n-2] + a3 x[n-3] - b1 y[n-1] - b2 y[n-2] - b3 y[n-3]) / b0.

Frames are uint8 arrays of shape (height, width, 3) or (height, width, 4), with any strides.
Pixel order: 'rgb' or 'bgr' for three channels; with four, the alpha is the last channel
('rgba' or 'bgra'). The three colours share one set of coefficients, so the colour order gives
the same result either way; it is checked, and the alpha must be last. Four-channel frames whose
pixels are 4 bytes apart and channels 1 byte apart (contiguous rows or rows with any stride) are
filtered where they lie, without a copy; other layouts, and three channels, are packed into
32-bit words and back.

Threads: a Filter is used by one thread at a time (a call from a second thread while one runs
raises RuntimeError); different Filters are independent and run at once on any threads, since a
frame call releases the interpreter's lock.)";
  m.attr("__version__") = vornel_version();
  m.attr("FRAME_START") = VORNEL_FRAME_START;
  m.attr("FRAME_SEEK") = VORNEL_FRAME_SEEK;
  m.attr("FRAME_RESIZE") = VORNEL_FRAME_RESIZE;
  m.attr("FRAME_AGAIN") = VORNEL_FRAME_AGAIN;
  m.attr("SEEK_JUMP_INTERVALS") = VORNEL_SEEK_JUMP_INTERVALS;

  m.def(
      "presets",
      [] {
        py::dict d;
        for (int i = 0; i < kVornelPresetCount; ++i) d[kVornelPresets[i].name] = kVornelPresets[i].summary;
        return d;
      },
      "The named coefficient sets a setting text may name: {name: summary}.");
  m.def(
      "parameters",
      [] {
        // Built anew on each call, so a caller may alter the result freely. The keys depend on the
        // kind: bounds for numbers and levels, choices for a choice, and a suggested value only
        // for a level.
        py::list l;
        for (int i = 0; i < kVornelParamCount; ++i) {
          const VornelParam& p = kVornelParams[i];
          py::dict d;
          d["id"] = p.id;
          d["label"] = p.label;
          d["help"] = p.help;
          if (p.kind == VORNEL_PARAM_NUMBER) {
            d["kind"] = "number";
            d["default"] = p.default_value;
            d["lower"] = p.lower;
            d["upper"] = p.upper;
          } else if (p.kind == VORNEL_PARAM_SWITCH) {
            d["kind"] = "switch";
            d["default"] = py::bool_(p.default_value >= 0.5);
          } else if (p.kind == VORNEL_PARAM_LEVEL) {
            d["kind"] = "level";
            d["default"] = static_cast<long>(p.default_value);
            d["lower"] = static_cast<long>(p.lower);
            d["upper"] = static_cast<long>(p.upper);
            d["suggested"] = static_cast<long>(p.suggested);
          } else {
            d["kind"] = "choice";
            char word[64];
            py::list words;
            // The table gives no count of words; the loop ends at the first position for which
            // there is none.
            for (int k = 0; vornel_param_choice_word(&p, k, word, sizeof word); ++k) words.append(word);
            d["choices"] = words;
            // A choice's default is a position as well, so it is turned into its word through the
            // list just built.
            d["default"] = words[static_cast<size_t>(p.default_value)];
          }
          l.append(d);
        }
        return l;
      },
      "The parameter table: a dict per parameter with its id, label, help, kind, default and bounds or choices.");

  // Keywords other than setting are collected and checked against the table when the call runs, so
  // a new table entry of a known kind is accepted here without a change to the binding.
  py::class_<Filter>(m, "Filter", R"(One stream of frames through the filter (one frame session).

Filter(setting=None, **parameters): the setting text first (a preset's name such as 'trails',
'lowpass' or 'lowpass:0.3', and NAME:VALUE coefficients such as 'a0:0.25 b1:-0.75'), then the
parameters by their id in the table (vornel.parameters()): the coefficients a0..b3 as numbers in
their bounds, the switches record, warm_start, seek_restart and keep_levels, alpha, 'keep' or
'filter', and motion_guard, a whole number of levels 0..255 (where a colour of the input leaves
the filter's output by more than it, the output is the input; vornel.parameters() gives its
suggested value, a start for a denoise).
The rest are the table's defaults: the identity filter, record, warm start, seek restart, keep,
the engine's arithmetic (keep_levels off) and no motion guard (motion_guard 0).
A setting that is not one raises ValueError (a value out of range) or TypeError (an unknown id,
a value of the wrong type), and changes nothing.)")
      .def(py::init<const py::object&, const py::kwargs&>(), py::arg("setting") = py::none())
      .def("__call__", &Filter::frame, py::arg("frame"), py::arg("time") = py::none(), py::kw_only(),
           py::arg("out") = py::none(), py::arg("order") = "rgb",
           R"(Filters one frame and returns the output: `out` when given (a uint8 array of the frame's
shape, written in place; it may be the frame itself), else a new C-contiguous array.

time: the frame's time in any unit kept for the whole stream (seconds, a frame number), or None
for simply the next frame. With seek_restart on, time going backwards or jumping ahead by more
than SEEK_JUMP_INTERVALS of the shortest step so far starts afresh; a frame at the time of the
last is filtered again from before it (an editor's paused frame after an edit).
order: 'rgb' or 'bgr' ('rgba', 'bgra' for four channels, the alpha last).
Raises TypeError for something that is not a uint8 NumPy array, ValueError for a wrong shape or
order; the output is then not written. The bits of what happened are in `events` afterwards.)")
      .def("set", &Filter::set, py::arg("setting") = py::none(),
           "New settings for the frames from the next on, as the constructor takes them, over the current ones.")
      .def("get", &Filter::get, py::arg("id"), "One parameter's value by its id: a float, a bool or a choice's word.")
      .def("flush", &Filter::flush, "Starts afresh at the next frame (warm or cold as the settings say).")
      .def_property_readonly("parameters", &Filter::parameters, "Every parameter's value, {id: value}.")
      .def_property_readonly("setting", &Filter::setting,
                             "The setting text of the eight coefficients ('a0:0.25 ... b3:0'), which Filter(setting) reads back.")
      .def_property_readonly("events", &Filter::events,
                             "The FRAME_* bits of the last frame: START, SEEK, RESIZE, AGAIN.");
}
