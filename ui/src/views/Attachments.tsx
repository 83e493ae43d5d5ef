import { useEffect, useState } from 'preact/hooks';
import { File as FileGlyph, FileImage, FileText, X } from 'lucide-preact';
import { bridge } from '../bridge';
import { createAttacher, createPreviewCache, type Attacher } from '../chat/attachments';
import { dragMayCarryFiles, formatSize, type AttachmentRecord } from '../lib/attachments';
import { draftStore } from '../stores';
import type { DraftAttachment } from '../stores/draft';
import { useStore } from '../stores/store';
import { LineIcon } from './icons';
import { ShownText } from './ShownText';
import '../styles/attachments.css';

const invoke = (channel: string, args?: unknown) => bridge().invoke(channel, args);

let attacher: Attacher | null = null;
/** The page's one way of attaching files, made at its first use (after the bridge exists). */
export function pageAttacher(): Attacher {
  attacher ??= createAttacher({ invoke, draft: draftStore, shell: () => document.documentElement.dataset.shell ?? 'web' });
  return attacher;
}

const previewOf = createPreviewCache(invoke);

/**
 * The thumbnail of an image attachment: the one the backend sent with the record, or for an
 * attachment reopened from the history, the one it gives on asking.
 */
function usePreview(record: AttachmentRecord | undefined): string | null {
  const known = record?.previewBase64 ?? null;
  const [asked, setAsked] = useState<string | null>(null);
  const id = record?.kind === 'image' && known === null ? record.id : null;
  useEffect(() => {
    if (id === null) return;
    let live = true;
    previewOf(id).then((preview) => {
      if (live) setAsked(preview);
    });
    return () => {
      live = false;
    };
  }, [id]);
  return known ?? asked;
}

function KindIcon({ kind, mimeType }: { kind: string; mimeType: string }) {
  if (kind === 'image' || mimeType.startsWith('image/')) return <LineIcon icon={FileImage} size={15} />;
  if (kind === 'text' || kind === 'pdf' || mimeType.startsWith('text/') || mimeType === 'application/pdf') {
    return <LineIcon icon={FileText} size={15} />;
  }
  return <LineIcon icon={FileGlyph} size={15} />;
}

function Thumb({ record, kind, mimeType }: { record?: AttachmentRecord; kind: string; mimeType: string }) {
  const preview = usePreview(record);
  return (
    <span class="attach-thumb" aria-hidden="true">
      {preview ? <img src={`data:image/png;base64,${preview}`} alt="" /> : <KindIcon kind={kind} mimeType={mimeType} />}
    </span>
  );
}

/** One attachment waiting in the draft: name, size or state, and a remove button. */
export function DraftChip({ chip, onRemove }: { chip: DraftAttachment; onRemove: () => void }) {
  const detail =
    chip.status === 'pending'
      ? chip.refresh === 'running'
        ? 'Reading again…'
        : 'Attaching…'
      : chip.status === 'error'
        ? chip.error
        : chip.refresh === 'done'
          ? `${formatSize(chip.size)} · updated`
          : formatSize(chip.size);
  const title = chip.status === 'error' ? `${chip.name}: ${chip.error}` : chip.refresh === 'done' ? `${chip.name}: read again after the server changed it` : chip.name;
  return (
    <div class="attach-chip" data-status={chip.status} data-refresh={chip.refresh} title={title}>
      <Thumb record={chip.record} kind={chip.record?.kind ?? ''} mimeType={chip.mimeType} />
      <span class="attach-meta">
        <bdi dir="ltr" class="attach-name">
          <ShownText text={chip.name} />
        </bdi>
        <span class="attach-detail" role={chip.status === 'error' ? 'alert' : undefined}>
          {detail}
        </span>
      </span>
      <button class="attach-remove" aria-label={`Remove ${chip.name}`} title="Remove" onClick={onRemove}>
        <LineIcon icon={X} size={11} />
      </button>
    </div>
  );
}

/** The chips of a sent message, in its bubble. */
export function MessageAttachments({ records }: { records: readonly AttachmentRecord[] }) {
  return (
    <div class="msg-attachments">
      {records.map((r) => (
        <div class="attach-chip" data-status="sent" key={r.id} title={r.name}>
          <Thumb record={r} kind={r.kind} mimeType={r.mimeType} />
          <span class="attach-meta">
            <bdi dir="ltr" class="attach-name">
              <ShownText text={r.name} />
            </bdi>
            <span class="attach-detail">{formatSize(r.size)}</span>
          </span>
        </div>
      ))}
    </div>
  );
}

/** The draft's chips and the attaching notice, on a line of their own above the input. */
export function AttachmentTray() {
  const { attachments, notice } = useStore(draftStore);
  if (attachments.length === 0 && notice === null) return null;
  return (
    <div class="attach-tray" role="group" aria-label="Attachments">
      {attachments.map((chip) => (
        <DraftChip key={chip.key} chip={chip} onRemove={() => draftStore.remove(chip.key)} />
      ))}
      {notice !== null && (
        <div class="attach-notice" role="alert">
          <span>{notice}</span>
          <button class="attach-remove" aria-label="Dismiss" title="Dismiss" onClick={() => draftStore.setNotice(null)}>
            <LineIcon icon={X} size={11} />
          </button>
        </div>
      )}
    </div>
  );
}

/** "1 attachment", "3 attachments". */
export function attachmentCount(n: number): string {
  return n === 1 ? '1 attachment' : `${n} attachments`;
}

const isEditable = (target: EventTarget | null) =>
  target instanceof Element && target.closest('input, textarea, [contenteditable]:not([contenteditable="false"])') !== null;

/**
 * Files dropped anywhere on the window, and pictures or files pasted into the input row or where
 * nothing else takes a paste (the conversation, the mini bar), join the draft. Answers whether
 * files are being dragged over the window, for the drop hint.
 */
export function useWindowAttaching(): boolean {
  const [dragging, setDragging] = useState(false);
  useEffect(() => {
    let depth = 0;
    const carries = (e: DragEvent) => e.dataTransfer !== null && dragMayCarryFiles([...e.dataTransfer.types]);
    const enter = (e: DragEvent) => {
      if (!carries(e)) return;
      depth++;
      setDragging(true);
    };
    const over = (e: DragEvent) => {
      if (!carries(e)) return;
      e.preventDefault();
      e.dataTransfer!.dropEffect = 'copy';
    };
    const leave = (e: DragEvent) => {
      if (!carries(e)) return;
      depth = Math.max(0, depth - 1);
      if (depth === 0) setDragging(false);
    };
    const drop = (e: DragEvent) => {
      depth = 0;
      setDragging(false);
      if (!e.dataTransfer || !carries(e)) return;
      const { handled } = pageAttacher().attachTransfer(e.dataTransfer, 'drop');
      // A web address dropped on the input goes in as text; anywhere else the webview would
      // leave the page to open it (or a file nobody took), and the conversation with it.
      if (handled || !isEditable(e.target)) e.preventDefault();
    };
    const paste = (e: ClipboardEvent) => {
      if (!e.clipboardData) return;
      // Other fields (settings, search) paste as they always do.
      if (isEditable(e.target) && !(e.target as Element).closest('.palette-query')) return;
      if (pageAttacher().attachTransfer(e.clipboardData, 'paste').handled) e.preventDefault();
    };
    document.addEventListener('dragenter', enter);
    document.addEventListener('dragover', over);
    document.addEventListener('dragleave', leave);
    document.addEventListener('drop', drop);
    document.addEventListener('paste', paste);
    return () => {
      document.removeEventListener('dragenter', enter);
      document.removeEventListener('dragover', over);
      document.removeEventListener('dragleave', leave);
      document.removeEventListener('drop', drop);
      document.removeEventListener('paste', paste);
    };
  }, []);
  return dragging;
}
