import { ShieldQuestionMark, X } from 'lucide-preact';
import { consentText, type ConsentNotice } from '../lib/desktop';
import { consentStore } from '../stores';
import { useStore } from '../stores/store';
import '../styles/desktop.css';
import { LineIcon } from './icons';

/**
 * The desktop asking the user for a permission, above whatever tab shows. The page goes on
 * working meanwhile: the answer belongs in the desktop's own dialog, and the backend gives up
 * after its deadline. The region is always there, so screen readers announce what appears in it.
 */
export function ConsentNotices() {
  const { notices } = useStore(consentStore);
  return (
    <div class="consent-notices" role="status" aria-live="polite">
      {notices.map((n) => (
        <div class="consent-notice" key={n.facility} data-facility={n.facility} data-state={n.state}>
          <LineIcon icon={ShieldQuestionMark} size={13} />
          <span class="consent-notice-text">{consentText(n, false)}</span>
          <button class="icon-btn" title="Dismiss" aria-label="Dismiss" onClick={() => consentStore.dismiss(n.facility)}>
            <LineIcon icon={X} size={12} />
          </button>
        </div>
      ))}
    </div>
  );
}

/** The one notice the mini bar has room for: a request still open comes before an outcome. */
export function miniConsent(notices: readonly ConsentNotice[]): ConsentNotice | null {
  return notices.find((n) => n.state === 'asking') ?? notices[notices.length - 1] ?? null;
}
