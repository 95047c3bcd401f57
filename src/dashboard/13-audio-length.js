// The length of a recorded voice note. A browser's recorder writes its WebM as a live
// stream, without the segment's duration, so the player shows no length ("--:--"), and
// seeking to the end only gives the web view's guess (GStreamer said 2.2 s for 3.2 s).
// Such a file, when its bytes are at hand, is played with the duration read from its
// own blocks written into its segment info (this web view's MP4: see below). Only the
// player's copy changes; the stored and sent recording stays as recorded.

const WEBM_EBML = 0x1A45DFA3;
const WEBM_SEGMENT = 0x18538067;
const WEBM_SEEK_HEAD = 0x114D9B74;
const WEBM_INFO = 0x1549A966;
const WEBM_TIMECODE_SCALE = 0x2AD7B1;
const WEBM_DURATION = 0x4489;
const WEBM_CLUSTER = 0x1F43B675;
const WEBM_CLUSTER_TIME = 0xE7;
const WEBM_BLOCK_GROUP = 0xA0;
const WEBM_BLOCK = 0xA1;
const WEBM_SIMPLE_BLOCK = 0xA3;
const WEBM_BLOCK_DURATION = 0x9B;
const WEBM_CUES = 0x1C53BB6B;
// The EBML magic number's first bytes in base64.
const WEBM_BASE64_START = 'GkXfo';

// A variable-length integer at `pos`: its value (the marker bit kept for ids), its
// length and whether it reads "unknown" (every value bit set); null past the end.
function webmVint(bytes, pos, keepMarker) {
  if (pos >= bytes.length) return null;
  const first = bytes[pos];
  const length = first ? Math.clz32(first) - 23 : 9;
  if (length > 8 || pos + length > bytes.length) return null;
  let value = keepMarker ? first : first & (0xFF >> length);
  let unknown = value === (0xFF >> length);
  for (let i = 1; i < length; i++) {
    value = value * 256 + bytes[pos + i];
    if (bytes[pos + i] !== 0xFF) unknown = false;
  }
  return { value, length, unknown };
}

// An element's header at `at`: id, data size (null when unknown) and data start.
function webmHeader(bytes, at) {
  const id = webmVint(bytes, at, true);
  if (!id || id.length > 4) return null;
  const size = webmVint(bytes, at + id.length, false);
  if (!size) return null;
  return { id: id.value, size: size.unknown ? null : size.value, data: at + id.length + size.length };
}

function webmUint(bytes, el) {
  let value = 0;
  for (let i = el.data; i < el.data + el.size; i++) value = value * 256 + bytes[i];
  return value;
}

// The segment info's place and how long the file plays, in the segment's time units;
// null for a file that is not such a WebM, already has a duration, or has an index
// (seek head, cues) that points at byte places an added element would move.
function readWebmLength(bytes) {
  const ebml = webmHeader(bytes, 0);
  if (!ebml || ebml.id !== WEBM_EBML || ebml.size === null) return null;
  const segment = webmHeader(bytes, ebml.data + ebml.size);
  if (!segment || segment.id !== WEBM_SEGMENT) return null;
  const end = segment.size === null ? bytes.length : Math.min(bytes.length, segment.data + segment.size);
  let info = null;
  let clusterTime = null;
  let last = null;
  let previous = null;
  for (let pos = segment.data; pos < end;) {
    const el = webmHeader(bytes, pos);
    if (!el) break;
    // Clusters and block groups are entered, not skipped: a live cluster's size is unknown.
    if (el.id === WEBM_CLUSTER || el.id === WEBM_BLOCK_GROUP) {
      pos = el.data;
      continue;
    }
    if (el.size === null || el.data + el.size > end) break;
    if (el.id === WEBM_SEEK_HEAD || el.id === WEBM_CUES) return null;
    if (el.id === WEBM_INFO && !info) {
      info = { at: pos, header: el, scale: 1000000 };
      for (let p = el.data; p < el.data + el.size;) {
        const child = webmHeader(bytes, p);
        if (!child || child.size === null || child.id === WEBM_DURATION) return null;
        if (child.id === WEBM_TIMECODE_SCALE) info.scale = webmUint(bytes, child);
        p = child.data + child.size;
      }
    } else if (el.id === WEBM_CLUSTER_TIME) {
      clusterTime = webmUint(bytes, el);
    } else if ((el.id === WEBM_SIMPLE_BLOCK || el.id === WEBM_BLOCK) && clusterTime !== null) {
      // The block's time: a signed 16-bit offset from the cluster's, after the track number.
      const track = webmVint(bytes, el.data, false);
      const timeAt = track ? el.data + track.length : Infinity;
      if (timeAt + 2 <= el.data + el.size) {
        const raw = bytes[timeAt] * 256 + bytes[timeAt + 1];
        const start = clusterTime + (raw >= 0x8000 ? raw - 0x10000 : raw);
        if (!last || start >= last.start) {
          previous = last;
          last = { start, end: null };
        }
      }
    } else if (el.id === WEBM_BLOCK_DURATION && last) {
      last.end = last.start + webmUint(bytes, el);
    }
    pos = el.data + el.size;
  }
  if (!info || !last) return null;
  // A block without a duration of its own lasts as long as the gap before it.
  const length = last.end !== null ? last.end : last.start + (previous ? last.start - previous.start : 0);
  if (!(length > 0)) return null;
  return { info, length, seconds: (length * info.scale) / 1e9 };
}

function webmSizeBytes(value, width) {
  const out = [];
  for (let i = 0; i < width; i++) out.push(Math.floor(value / 2 ** (8 * (width - 1 - i))) % 256);
  out[0] |= 0x80 >> (width - 1);
  return out;
}

// The new segment info (its duration added) and the byte place where the original
// file goes on after it; null when the file is left as it is. The info grows by a
// multiple of three bytes, so that the base64 text of the rest stays as it was.
function webmInfoWithDuration(bytes) {
  const found = readWebmLength(bytes);
  if (!found) return null;
  const { header, at } = found.info;
  const oldWidth = header.data - at - 4;
  const sizeWidth = (size) => (size < 2 ** (7 * oldWidth) - 1 ? oldWidth : 8);
  let durationWidth = 1;
  let size = header.size + 2 + durationWidth + 8;
  while ((size + sizeWidth(size) - header.size - oldWidth) % 3 !== 0) {
    durationWidth += 1;
    size += 1;
  }
  const width = sizeWidth(size);
  const info = new Uint8Array(4 + width + size);
  info.set([0x15, 0x49, 0xA9, 0x66, ...webmSizeBytes(size, width)]);
  info.set(bytes.subarray(header.data, header.data + header.size), 4 + width);
  const durationAt = 4 + width + header.size;
  info.set([0x44, 0x89, ...webmSizeBytes(8, durationWidth)], durationAt);
  new DataView(info.buffer).setFloat64(durationAt + 2 + durationWidth, found.length);
  return { at, info, after: header.data + header.size, seconds: found.seconds };
}

function bytesToBase64(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

// The fragmented MP4 of this web view's own recorder has the same fault: its header's
// fragment duration is 0, so the player takes the first second for the whole; it also
// repeats its file-type box and leaves a fragment header without data, and such a file
// does not play. The header is given the total of the fragments, and the two strays
// are left out.
function mp4Boxes(bytes, from, to) {
  const boxes = [];
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  for (let pos = from; pos + 8 <= to;) {
    let size = view.getUint32(pos);
    let data = pos + 8;
    if (size === 1) {
      if (pos + 16 > to) return null;
      size = view.getUint32(pos + 8) * 2 ** 32 + view.getUint32(pos + 12);
      data = pos + 16;
    } else if (size === 0) {
      size = to - pos;
    }
    if (size < data - pos || pos + size > to) return null;
    boxes.push({ type: String.fromCharCode(bytes[pos + 4], bytes[pos + 5], bytes[pos + 6], bytes[pos + 7]), at: pos, data, end: pos + size });
    pos += size;
  }
  return boxes;
}

function mp4Child(bytes, box, path) {
  let found = box;
  for (const type of path) {
    const children = found && mp4Boxes(bytes, found.data, found.end);
    found = children && children.find((b) => b.type === type);
  }
  return found || null;
}

// The fragments' end in the track's time units, or null.
function mp4FragmentsEnd(bytes, moofs, trex) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let end = null;
  for (const moof of moofs) {
    const traf = mp4Child(bytes, moof, ['traf']);
    const tfdt = traf && mp4Child(bytes, traf, ['tfdt']);
    const tfhd = traf && mp4Child(bytes, traf, ['tfhd']);
    const trun = traf && mp4Child(bytes, traf, ['trun']);
    if (!tfdt || !tfhd || !trun) return null;
    const start = bytes[tfdt.data] === 1
      ? view.getUint32(tfdt.data + 4) * 2 ** 32 + view.getUint32(tfdt.data + 8) : view.getUint32(tfdt.data + 4);
    const hdFlags = view.getUint32(tfhd.data) & 0xFFFFFF;
    let defaultDuration = trex ? view.getUint32(trex.data + 12) : 0;
    if (hdFlags & 0x08) defaultDuration = view.getUint32(tfhd.data + 8 + (hdFlags & 0x01 ? 8 : 0) + (hdFlags & 0x02 ? 4 : 0));
    const flags = view.getUint32(trun.data) & 0xFFFFFF;
    const count = view.getUint32(trun.data + 4);
    let pos = trun.data + 8 + (flags & 0x01 ? 4 : 0) + (flags & 0x04 ? 4 : 0);
    const step = [0x100, 0x200, 0x400, 0x800].filter((f) => flags & f).length * 4;
    if (pos + count * step > trun.end) return null;
    let total = 0;
    for (let i = 0; i < count; i++, pos += step) total += flags & 0x100 ? view.getUint32(pos) : defaultDuration;
    end = Math.max(end || 0, start + total);
  }
  return end;
}

// The file to play instead, or null when it is left as it is.
function mp4WithLength(bytes) {
  const top = mp4Boxes(bytes, 0, bytes.length);
  if (!top || !top.length || top[0].type !== 'ftyp') return null;
  const moov = top.find((b) => b.type === 'moov');
  const mehd = moov && mp4Child(bytes, moov, ['mvex', 'mehd']);
  const mvhd = moov && mp4Child(bytes, moov, ['mvhd']);
  const mdhd = moov && mp4Child(bytes, moov, ['trak', 'mdia', 'mdhd']);
  if (!mehd || !mvhd || !mdhd || moov.end > bytes.length) return null;
  const kept = top.filter((b, i) => !(b.type === 'ftyp' && i > 0) && !(b.type === 'moof' && (top[i + 1] || {}).type !== 'mdat'));
  const moofs = kept.filter((b) => b.type === 'moof');
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const timescale = (box) => view.getUint32(box.data + (bytes[box.data] === 1 ? 20 : 12));
  const wide = bytes[mehd.data] === 1;
  const known = wide ? view.getUint32(mehd.data + 4) * 2 ** 32 + view.getUint32(mehd.data + 8) : view.getUint32(mehd.data + 4);
  if (!moofs.length || (known > 0 && kept.length === top.length)) return null;
  const end = mp4FragmentsEnd(bytes, moofs, mp4Child(bytes, moov, ['mvex', 'trex']));
  if (!end || !timescale(mdhd)) return null;
  const length = Math.round((end * timescale(mvhd)) / timescale(mdhd));
  const out = new Uint8Array(kept.reduce((n, b) => n + b.end - b.at, 0));
  let pos = 0;
  let mehdAt = null;
  for (const box of kept) {
    if (box === moov) mehdAt = pos + mehd.data - moov.at + 4;
    out.set(bytes.subarray(box.at, box.end), pos);
    pos += box.end - box.at;
  }
  const outView = new DataView(out.buffer);
  if (wide) {
    outView.setUint32(mehdAt, Math.floor(length / 2 ** 32));
    outView.setUint32(mehdAt + 4, length % 2 ** 32);
  } else {
    outView.setUint32(mehdAt, length);
  }
  return out;
}

function base64ToBytes(base64) {
  const binary = atob(base64);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// The source an audio player plays: a recorder's WebM or MP4 data URL without its
// length comes back with it; anything else as given.
function audioSourceWithLength(src) {
  const comma = src.indexOf(',');
  if (!src.startsWith('data:') || comma < 0 || !/;base64$/i.test(src.slice(0, comma))) return src;
  const prefix = src.slice(0, comma + 1);
  try {
    const base64 = src.slice(comma + 1);
    if (base64.startsWith(WEBM_BASE64_START)) return prefix + webmBase64WithDuration(base64);
    if (atob(base64.slice(0, 12)).slice(4, 8) === 'ftyp') {
      const fixed = mp4WithLength(base64ToBytes(base64));
      return fixed ? prefix + bytesToBase64(fixed) : src;
    }
  } catch (error) {
    console.warn('[Contacts] Could not read the audio length:', error);
  }
  return src;
}

// The WebM's base64 with its duration added (or as it was).
function webmBase64WithDuration(base64) {
  const bytes = base64ToBytes(base64);
  const patch = webmInfoWithDuration(bytes);
  if (!patch) return base64;
  // Only the head is encoded again: from a byte place divisible by three on, the
  // original text stands for the same bytes.
  const cut = Math.min(bytes.length, Math.ceil(patch.after / 3) * 3);
  const head = new Uint8Array(patch.at + patch.info.length + cut - patch.after);
  head.set(bytes.subarray(0, patch.at));
  head.set(patch.info, patch.at);
  head.set(bytes.subarray(patch.after, cut), patch.at + patch.info.length);
  return bytesToBase64(head) + (cut < bytes.length ? base64.slice((cut / 3) * 4) : '');
}
