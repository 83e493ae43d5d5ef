import MarkdownIt from 'markdown-it';
import { parseUrl, sameServer } from './addresses';

/**
 * The link an answer's target may become: only an absolute http: or https: address (with its
 * "//" and a host) or a mailto: address; "" for anything else, which then shows as text. A
 * relative target ("/api/invoke/settings_load") or a protocol-relative one ("//host/path") would
 * resolve against the app's own address, and so would "http:path" (the same scheme as the page),
 * so none of those is a link; nor is an absolute address of the app itself (`pageOrigin`). The
 * address is returned as the browser reads it, so what was checked is what a click opens.
 */
export function safeLinkTarget(target: string, pageOrigin = ''): string {
  if (!/^(https?:\/\/|mailto:)/i.test(target)) return '';
  const url = parseUrl(target);
  if (!url) return '';
  if (url.protocol === 'mailto:') return url.href;
  if ((url.protocol !== 'http:' && url.protocol !== 'https:') || url.hostname === '') return '';
  const own = parseUrl(pageOrigin);
  return own && sameServer(url, own) ? '' : url.href;
}

// CommonMark without extensions. Raw HTML is not recognised, so it stays literal text; links are
// always parsed (the target is checked when drawn) so a refused target still shows its text.
export const markdown = new MarkdownIt('commonmark', { html: false });
markdown.validateLink = () => true;
