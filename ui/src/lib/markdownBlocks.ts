/**
 * Cuts Markdown into runs of whole top-level blocks that render the same on their own as they do
 * together, so a streamed answer parses only its open last run while the finished ones keep what
 * they rendered. A cut goes only before a line that starts a new block on its own: one that
 * follows a blank line, outside a code fence, starts at the margin, and cannot continue what came
 * before (a list item could join an earlier list and make it loose). Text with a link reference
 * definition is never cut: a definition anywhere changes links before it.
 */

const FENCE = /^ {0,3}(`{3,}|~{3,})(.*)$/;
const LIST_ITEM = /^([-+*]|\d{1,9}[.)])([ \t]|$)/;
const REFERENCE = /^ {0,3}\[[^\]]+\]:/m;

interface Scan {
  /** Where each run starts in the text; the first is 0. */
  starts: number[];
  /** The fence that is open where the scan stopped ("" when none), and whether the last line was blank. */
  fence: string;
  blank: boolean;
  /** How far the scan got: the start of a line not yet read (the last, unfinished line is read again). */
  scanned: number;
}

function isBlank(line: string): boolean {
  return /^[ \t]*$/.test(line);
}

/** Reads the lines of `text` from `scan.scanned` on, adding the runs' starts. */
function advance(text: string, scan: Scan): void {
  let at = scan.scanned;
  while (at < text.length) {
    const end = text.indexOf('\n', at);
    // The last line may still grow: it is read again with the next chunk.
    if (end === -1) break;
    const line = text.slice(at, end);
    if (scan.fence) {
      const m = FENCE.exec(line);
      if (m && m[1][0] === scan.fence[0] && m[1].length >= scan.fence.length && isBlank(m[2])) scan.fence = '';
      scan.blank = false;
    } else if (isBlank(line)) {
      scan.blank = true;
    } else {
      if (scan.blank && !/^[ \t]/.test(line) && !LIST_ITEM.test(line) && at > 0) scan.starts.push(at);
      const m = FENCE.exec(line);
      // A backtick fence's info string holds no backtick; otherwise it is inline code.
      if (m && !(m[1][0] === '`' && m[2].includes('`'))) scan.fence = m[1];
      scan.blank = false;
    }
    at = end + 1;
  }
  scan.scanned = at;
}

/** The runs of `text`, in order; joined they are `text`. */
export function markdownRuns(text: string): string[] {
  return new RunSplitter().runs(text);
}

/**
 * The runs of a text that grows at its end, as a streamed answer does: each call reads only what
 * was added since the last (any other change starts afresh).
 */
export class RunSplitter {
  private text = '';
  private scan: Scan = { starts: [0], fence: '', blank: false, scanned: 0 };
  private referenced = false;

  runs(text: string): string[] {
    if (!text.startsWith(this.text)) {
      this.scan = { starts: [0], fence: '', blank: false, scanned: 0 };
      this.referenced = false;
    }
    // A definition may start on the line the last call left unfinished.
    const from = Math.max(0, text.lastIndexOf('\n', Math.max(0, this.text.length - 1)));
    if (!this.referenced && REFERENCE.test(text.slice(from === 0 ? 0 : from + 1))) this.referenced = true;
    this.text = text;
    if (this.referenced) return [text];
    advance(text, this.scan);
    const { starts } = this.scan;
    return starts.map((start, i) => text.slice(start, i + 1 < starts.length ? starts[i + 1] : text.length));
  }
}
