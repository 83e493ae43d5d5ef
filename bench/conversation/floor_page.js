// The scrolling floor's page: the conversation's messages (JSON, [{role, content}]) as plain HTML,
// the answers' Markdown rendered once with the page's own parser, with the same frame marks the
// app writes while scrolling, opened at its end as the app opens a conversation.
//   node floor_page.js shown.json > floor.html
const MarkdownIt = require('markdown-it');
const fs = require('fs');

const md = new MarkdownIt('commonmark');
const escape = (t) => t.replace(/[&<>]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;' })[c]);
const rows = JSON.parse(fs.readFileSync(process.argv[2], 'utf8')).map((m) =>
  m.role === 'user'
    ? `<div class="row"><b>You</b><p>${escape(m.content)}</p></div>`
    : `<div class="row"><b>Zarn</b>${md.render(m.content)}</div>`,
);
process.stdout.write(`<!doctype html><html><head><meta charset="utf-8"><style>
body { margin: 0; font: 14px sans-serif; } .row { padding: 8px 18px; } pre { background: #eee; padding: 10px; }
</style></head><body>${rows.join('\n')}<script>
const mark = (name, detail = {}) =>
  console.info('zarn-mark ' + JSON.stringify({ name, at: performance.timeOrigin + performance.now(), ...detail }));
let frames = null, startTop = 0, lastScroll = 0;
const el = document.scrollingElement;
const frame = (t) => {
  frames.push(t);
  if (t - lastScroll < 1000) return requestAnimationFrame(frame);
  const intervals = frames.slice(1).map((f, i) => Math.round((f - frames[i]) * 10) / 10);
  frames = null;
  mark('frames', { intervals, startTop, top: el.scrollTop, bottom: el.scrollHeight - el.scrollTop - el.clientHeight });
};
addEventListener('scroll', () => {
  lastScroll = performance.now();
  if (frames) return;
  startTop = el.scrollTop;
  frames = [];
  requestAnimationFrame(frame);
}, true);
addEventListener('load', () => scrollTo(0, el.scrollHeight));
</script></body></html>
`);
