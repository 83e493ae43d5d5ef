// Attachments end to end: a file dropped on the window and a picture pasted from the clipboard
// become chips, go with the message to the provider fake (the picture as Anthropic's own image
// block), come back when the conversation is reopened from the history and are sent again when
// it continues. A model that cannot see images gives the message and its chips back to the input.
import { afterEach, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { coreServiceEnv, landing, shootBothThemes, startDesk, startFakeServer, stopStarted, waitFor } from './harness';

afterEach(stopStarted);

const clipboard = { permissions: ['clipboard-read', 'clipboard-write'] };

const NOTES = '# Garden\n\n- ferns by the wall\n- roses in the sun\n';

/** Drops a Markdown file on the input the way a file manager's drag does. */
async function dropNotes(page: Page) {
  const transfer = await page.evaluateHandle((text) => {
    const dt = new DataTransfer();
    dt.items.add(new File([text], 'garden-notes.md', { type: 'text/markdown' }));
    return dt;
  }, NOTES);
  await page.dispatchEvent('.palette-query', 'dragenter', { dataTransfer: transfer });
  await page.dispatchEvent('.palette-query', 'dragover', { dataTransfer: transfer });
  await page.waitForSelector('.drop-hint');
  await page.dispatchEvent('.palette-query', 'drop', { dataTransfer: transfer });
  await page.waitForSelector('.drop-hint', { state: 'detached' });
}

/** Puts a 320×200 PNG on the browser's clipboard and pastes it into the input with the keyboard. */
async function pastePicture(page: Page) {
  await page.evaluate(async () => {
    const canvas = document.createElement('canvas');
    canvas.width = 320;
    canvas.height = 200;
    const g = canvas.getContext('2d')!;
    g.fillStyle = '#2f6fdf';
    g.fillRect(0, 0, 320, 200);
    g.fillStyle = '#f0a030';
    g.fillRect(60, 50, 140, 90);
    const png = await new Promise<Blob>((resolve) => canvas.toBlob((b) => resolve(b!), 'image/png'));
    await navigator.clipboard.write([new ClipboardItem({ 'image/png': png })]);
  });
  await page.focus('.palette-query');
  await page.keyboard.press('Control+V');
}

const readyChips = (page: Page) =>
  page.$$eval('.attach-tray .attach-chip[data-status="ready"] .attach-name', (names) => names.map((n) => n.textContent));

interface AnthropicBody {
  messages: { role: string; content: string | { type: string; text?: string; source?: { type: string; media_type: string; data: string } }[] }[];
}

it('sends a dropped file and a pasted picture, shows them again from the history and sends them again', async () => {
  const fake = await startFakeServer();
  const { backend, page } = await startDesk({
    settings: { onboardingDone: true, theme: 'light', defaultProvider: 'anthropic' },
    env: { ANTHROPIC_BASE_URL: fake.url, ANTHROPIC_API_KEY: 'sk-ant-e2e' },
    page: clipboard,
  });

  await dropNotes(page);
  await pastePicture(page);
  await waitFor('both chips to be ready', async () => (await readyChips(page)).length === 2);
  expect(await readyChips(page)).toEqual(['garden-notes.md', 'Pasted image.png']);
  // The pasted picture shows its thumbnail; the text file its size.
  expect(await page.getAttribute('.attach-tray .attach-chip:nth-child(2) img', 'src')).toMatch(/^data:image\/png;base64,iVBOR/);
  expect(await page.textContent('.attach-tray .attach-chip:nth-child(1) .attach-detail')).toBe(`${NOTES.length} B`);
  // The paste attached the picture and typed nothing.
  expect(await page.inputValue('.palette-query')).toBe('');
  await page.fill('.palette-query', 'Which plants are in the picture?');
  await shootBothThemes(page, 'attachments-draft');

  await page.press('.palette-query', 'Enter');
  await page.waitForSelector('.attach-tray', { state: 'detached' });
  await page.waitForFunction(() => document.querySelector('.msg-row.assistant .markdown')?.textContent === 'Hello from the fake.');
  expect(await page.$$eval('.msg-row.user .msg-attachments .attach-name', (n) => n.map((e) => e.textContent))).toEqual([
    'garden-notes.md',
    'Pasted image.png',
  ]);
  await shootBothThemes(page, 'attachments-sent');

  const first = JSON.parse((await fake.requests('/v1/messages'))[0].body) as AnthropicBody;
  const asked = first.messages.at(-1)!;
  expect(asked.role).toBe('user');
  const parts = asked.content as Exclude<AnthropicBody['messages'][number]['content'], string>;
  const image = parts.find((p) => p.type === 'image');
  expect(image?.source).toMatchObject({ type: 'base64', media_type: 'image/png' });
  expect(Buffer.from(image!.source!.data, 'base64').subarray(1, 4).toString()).toBe('PNG');
  const text = parts.filter((p) => p.type === 'text').map((p) => p.text).join('\n');
  expect(text).toContain('garden-notes.md');
  expect(text).toContain('ferns by the wall');
  expect(text).toContain('Which plants are in the picture?');

  // Reopened after a reload: the bubble shows both attachments, the picture with its thumbnail.
  const listed = async () => ((await backend.invoke('history_list', {})).body.result as { conversations: { messageCount: number }[] }).conversations;
  await waitFor('the recorded conversation', async () => (await listed())[0]?.messageCount >= 2);
  await page.reload();
  await landing(page);
  await page.click('.recent-item');
  await page.waitForSelector('.msg-row.user .msg-attachments');
  expect(await page.$$eval('.msg-row.user .msg-attachments .attach-name', (n) => n.map((e) => e.textContent))).toEqual([
    'garden-notes.md',
    'Pasted image.png',
  ]);
  await page.waitForSelector('.msg-row.user .msg-attachments img[src^="data:image/png;base64,"]');
  await shootBothThemes(page, 'attachments-history');

  // Continued, the earlier turn carries its picture again.
  await page.fill('.palette-query', 'And the roses?');
  await page.press('.palette-query', 'Enter');
  await waitFor('the second request', async () => (await fake.requests('/v1/messages')).length === 2);
  const second = JSON.parse((await fake.requests('/v1/messages'))[1].body) as AnthropicBody;
  const earlier = second.messages.find((m) => m.role === 'user' && Array.isArray(m.content));
  expect((earlier?.content as { type: string }[]).some((p) => p.type === 'image')).toBe(true);
  expect(second.messages.at(-1)).toMatchObject({ role: 'user', content: 'And the roses?' });
});

it('gives the message and its picture back to the input when the model cannot see images', async () => {
  const fake = await startFakeServer();
  // The core service, the default provider, takes no images.
  const { page } = await startDesk({ settings: { onboardingDone: true, theme: 'light' }, env: coreServiceEnv(fake), page: clipboard });

  await pastePicture(page);
  await waitFor('the chip to be ready', async () => (await readyChips(page)).length === 1);
  await page.fill('.palette-query', 'What is in this picture?');
  await page.press('.palette-query', 'Enter');

  await page.waitForSelector('.msg-row.error');
  expect(await page.textContent('.msg-error-text')).toContain('cannot see images');
  expect(await page.inputValue('.palette-query')).toBe('What is in this picture?');
  expect(await readyChips(page)).toEqual(['Pasted image.png']);
  expect(await page.$('.msg-row.user')).toBeNull();
  expect(await fake.requests('/api/chat/stream')).toEqual([]);
  await shootBothThemes(page, 'attachments-images-refused');
});
