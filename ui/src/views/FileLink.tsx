import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { bridge } from '../bridge';
import { errorText } from '../lib/errors';
import { fileTargetText, fileUrl, type FileTarget } from '../lib/knowledge';
import '../styles/knowledge.css';

/**
 * A link to a file on this computer (an answer's citation, a search result). The desktop window
 * asks the backend to open it with the desktop's own application: the web view itself may not
 * load a local file from the page. A browser tab may run on another computer than the files, so
 * there the path shows instead, to be opened by hand.
 */
export function FileLink({ target, children }: { target: FileTarget; children: ComponentChildren }) {
  const [failure, setFailure] = useState<string | null>(null);
  const where = fileTargetText(target);
  if (document.documentElement.dataset.shell !== 'gtk') {
    return (
      <span class="file-ref" title={where}>
        {children}{' '}
        <span class="file-ref-path" dir="ltr">
          ({where})
        </span>
      </span>
    );
  }
  const open = (e: Event) => {
    e.preventDefault();
    setFailure(null);
    // The desktop's applications open a file at its start; the line stays in the link's text.
    bridge()
      .invoke('knowledge:open', { path: target.path })
      .catch((err: unknown) => setFailure(errorText(err, `${where} could not be opened.`)));
  };
  return (
    <>
      <a class="md-link file-link" href={fileUrl(target.path)} title={`Open ${where}`} onClick={open}>
        {children}
      </a>
      {failure && (
        <span class="file-link-error" role="alert">
          {' '}
          ({failure})
        </span>
      )}
    </>
  );
}
