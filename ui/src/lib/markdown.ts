import MarkdownIt from 'markdown-it';

const ALLOWED_SCHEMES = /^(https?|ircs?|mailto|xmpp)$/i;

/**
 * Keeps a link target that is relative or uses one of the listed schemes; any other target
 * (javascript:, data:, file:, vbscript:, custom app schemes…) becomes empty. A colon counts as
 * a scheme separator only before the first "/", "?" or "#", as browsers read it.
 */
export function safeLinkTarget(url: string): string {
  const colon = url.indexOf(':');
  if (colon === -1) return url;
  for (const mark of ['/', '?', '#']) {
    const at = url.indexOf(mark);
    if (at !== -1 && at < colon) return url;
  }
  return ALLOWED_SCHEMES.test(url.slice(0, colon)) ? url : '';
}

// CommonMark without extensions. Raw HTML is not recognised, so it stays literal text; links are
// always parsed (the target is filtered when drawn) so a refused target still shows as a link.
export const markdown = new MarkdownIt('commonmark', { html: false });
markdown.validateLink = () => true;
