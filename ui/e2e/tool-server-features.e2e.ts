// What a tool server offers besides tools, through the page, the real backend and the pinned
// "everything" server over stdio: its resources in the attach menu (one attached as a chip, and
// read again when the server says it changed), its prompt with arguments from the slash menu, a
// question it asks (elicitation) answered on its card, and a request to ask the model (sampling)
// allowed and answered by the scripted provider. A prompt of several turns, from the scripted MCP
// server, stays in the conversation after a reload.
import { existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, expect, it } from 'vitest';
import {
  fakeMcpServerBinary,
  freshHome,
  landing,
  openPage,
  repoRoot,
  shootBothThemes,
  startBackend,
  startFakeServer,
  stopStarted,
  waitFor,
  writeSettings,
} from './harness';

const everything = join(repoRoot, 'tests', 'mcp-servers', 'node_modules', '@modelcontextprotocol', 'server-everything', 'dist', 'index.js');
const answer = (...texts: string[]) => ({ sse: { format: 'zarn-core', texts } });

afterEach(stopStarted);

const withEverything = { everything: { command: 'node', args: [everything, 'stdio'] } };

// The backend with `servers` in its mcp.json and the scripted provider answering `answers` in
// turn, and its page, landed.
async function start(servers: Record<string, unknown>, answers: unknown[]) {
  const fake = await startFakeServer();
  await fake.script('/api/chat/stream', answers);
  const home = freshHome();
  writeSettings(home, { onboardingDone: true, theme: 'light' });
  writeFileSync(join(home, '.zarn', 'mcp.json'), JSON.stringify({ mcpServers: servers }));
  const backend = await startBackend({ home, env: { ZARN_ENDPOINT: fake.url, ZARN_CORE_API_KEY: 'e2e-core-key' } });
  const page = (await openPage(backend.url, { viewport: { width: 800, height: 760 } })).page;
  await landing(page);
  return { fake, backend, page };
}

it.skipIf(!existsSync(everything))('attaches a resource, inserts a prompt, and answers a server\'s question and its request for the model', async () => {
  const { fake, page } = await start(withEverything, [
    answer('<mcp__everything__trigger-elicitation-request></mcp__everything__trigger-elicitation-request>'),
    answer('Thanks for the details.'),
    answer('<mcp__everything__trigger-sampling-request><prompt>Say hello</prompt><maxTokens>50</maxTokens></mcp__everything__trigger-sampling-request>'),
    // What the model answers the server's own request.
    answer('Hello from the scripted model.'),
    answer('The server got its answer.'),
  ]);

  // The paperclip becomes a menu once the server is ready: "Files…" first, then its resources.
  const clip = page.locator('button[aria-label="Attach files or resources"]');
  await clip.waitFor({ timeout: 30_000 });
  await clip.click();
  const menu = page.locator('.attach-menu[role="dialog"]');
  expect(await menu.locator('.attach-menu-item').first().textContent()).toBe('Files…');
  const resource = menu.locator('[data-server="everything"] [data-uri="demo://resource/static/document/architecture.md"]');
  await resource.waitFor();
  expect(await resource.locator('.attach-menu-type').textContent()).toBe('text/markdown');
  await shootBothThemes(page, 'tool-server-attach-menu');
  await resource.click();
  await page.waitForSelector('.attach-tray .attach-chip[data-status="ready"] .attach-name:text-is("architecture.md")');

  // The server's prompt with arguments: its form, then its message in the input.
  await page.fill('.palette-query', '/everything:args');
  const entry = page.locator('.slash-item:has(.slash-name:text-is("/everything:args-prompt"))');
  await entry.waitFor();
  await page.press('.palette-query', 'Enter');
  const form = page.locator('form.prompt-form');
  await form.waitFor();
  await page.keyboard.type('Paris');
  await shootBothThemes(page, 'tool-server-prompt-form');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => (document.querySelector('.palette-query') as HTMLTextAreaElement).value === "What's weather in Paris?");
  expect(await form.count()).toBe(0);

  // Sent with the resource: the model calls the tool that asks the user; the card answers it.
  await page.press('.palette-query', 'Enter');
  const question = page.locator('.elicit-card');
  await question.waitFor({ timeout: 30_000 });
  expect(await question.locator('[data-field="firstLine"] input').inputValue()).toBe('It was a dark and stormy night.');
  expect(await question.locator('[data-field="integer"] input').inputValue()).toBe('42');
  // Accepting without the required name says so and sends nothing.
  await question.locator('button:text-is("Accept")').click();
  await question.locator('[data-field="name"] .field-error:text-is("Required.")').waitFor();
  await question.locator('[data-field="name"] input').fill('Ada Lovelace');
  await question.locator('[data-field="email"] input').fill('ada@example.test');
  await question.locator('[data-field="check"] input').check();
  await question.evaluate((card) => card.scrollIntoView({ block: 'start' }));
  await shootBothThemes(page, 'tool-server-elicitation');
  await question.locator('button:text-is("Accept")').click();
  await page.waitForFunction(() => [...document.querySelectorAll('.msg-row.assistant')].some((m) => m.textContent?.includes('Thanks for the details.')));
  expect(await question.count()).toBe(0);
  const requests = await fake.requests('/api/chat/stream');
  // The model was given the attached resource, and then what the server made of the answer.
  expect(requests[0].body).toContain('architecture.md');
  expect(requests[1].body).toContain('Name: Ada Lovelace');
  expect(requests[1].body).toContain('Email: ada@example.test');
  expect(requests[1].body).toContain('Agreed to terms: true');

  // The model calls the tool that asks the model; the user allows it and the scripted provider answers.
  await page.fill('.palette-query', 'Now ask the model');
  await page.press('.palette-query', 'Enter');
  const sampling = page.locator('.sampling-card');
  await sampling.waitFor({ timeout: 30_000 });
  expect(await sampling.textContent()).toContain('You are a helpful test server.');
  expect(await sampling.textContent()).toContain('Say hello');
  expect(await sampling.textContent()).toContain('50 tokens');
  await shootBothThemes(page, 'tool-server-sampling');
  await sampling.locator('button:text-is("Allow")').click();
  await page.waitForFunction(() => [...document.querySelectorAll('.msg-row.assistant')].some((m) => m.textContent?.includes('The server got its answer.')));
  const all = await fake.requests('/api/chat/stream');
  expect(all).toHaveLength(5);
  expect(all[3].body).toContain('Say hello');
  expect(all[4].body).toContain('Hello from the scripted model.');
});

it.skipIf(!existsSync(everything))('reads an attached resource again when the server says it changed', async () => {
  const { fake, page } = await start(withEverything, [
    // The server's own tool that starts its change notices for the resources we follow.
    answer('<mcp__everything__toggle-subscriber-updates></mcp__everything__toggle-subscriber-updates>'),
    answer('Notices are on.'),
    answer('Read it.'),
  ]);
  const clip = page.locator('button[aria-label="Attach files or resources"]');
  await clip.waitFor({ timeout: 30_000 });

  await page.fill('.palette-query', 'Tell me when things change');
  await page.press('.palette-query', 'Enter');
  await page.waitForFunction(() => [...document.querySelectorAll('.msg-row.assistant')].some((m) => m.textContent?.includes('Notices are on.')));

  // Attached now, the resource is followed; the server's next notice (every five seconds) reads it again.
  await clip.click();
  await page.locator('.attach-menu[role="dialog"] [data-server="everything"] [data-uri="demo://resource/static/document/architecture.md"]').click();
  const chip = page.locator('.attach-tray .attach-chip:has(.attach-name:text-is("architecture.md"))');
  await chip.and(page.locator('[data-status="ready"]')).waitFor();
  await chip.and(page.locator('[data-refresh="done"]')).waitFor({ timeout: 30_000 });
  expect(await chip.locator('.attach-detail').textContent()).toContain('updated');
  await shootBothThemes(page, 'tool-server-resource-refreshed');

  await page.fill('.palette-query', 'Summarise it');
  await page.press('.palette-query', 'Enter');
  await page.waitForFunction(() => [...document.querySelectorAll('.msg-row.assistant')].some((m) => m.textContent?.includes('Read it.')));
  const requests = await fake.requests('/api/chat/stream');
  expect(requests).toHaveLength(3);
  expect(requests[2].body).toContain('architecture.md');
});

it.skipIf(!existsSync(fakeMcpServerBinary))('keeps the earlier turns of a prompt in the conversation after a reload', async () => {
  const { fake, backend, page } = await start({ fake: { command: fakeMcpServerBinary, args: ['--prompts'] } }, [answer('Check the release notes.')]);
  const rows = () =>
    page.$$eval('.msg-row', (all) => all.map((r) => [r.getAttribute('data-role'), (r.querySelector('.msg-text, .markdown')?.textContent ?? '').trim()]));

  await waitFor('the server to be ready', async () => {
    const listed = (await backend.invoke('mcp_list', {})).body.result as { servers: { status: string }[] };
    return listed.servers[0]?.status === 'ready';
  }, 30_000);
  await page.fill('.palette-query', '/fake:brief');
  await page.locator('.slash-item:has(.slash-name:text-is("/fake:briefing"))').waitFor();
  await page.press('.palette-query', 'Enter');
  await page.locator('form.prompt-form').waitFor();
  await page.keyboard.type('the launch');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => (document.querySelector('.palette-query') as HTMLTextAreaElement).value === 'What should I check first?');
  const earlier = [
    ['user', 'Brief me on the launch.'],
    ['assistant', 'Briefing: the launch ships on Friday.'],
  ];
  expect(await rows()).toEqual(earlier);

  await page.press('.palette-query', 'Enter');
  const all = [...earlier, ['user', 'What should I check first?'], ['assistant', 'Check the release notes.']];
  await waitFor('the answer', async () => JSON.stringify(await rows()) === JSON.stringify(all));
  const sent = await fake.requests('/api/chat/stream');
  expect(sent).toHaveLength(1);
  expect(sent[0].body).toContain('Briefing: the launch ships on Friday.');
  // Read back from the history once the run ended, the turns are still there, now recorded:
  // both messages of the user's can be edited.
  await waitFor('the recorded conversation', async () => {
    const listed = (await backend.invoke('history_list', {})).body.result as { conversations: { messageCount: number }[] };
    return listed.conversations.length === 1 && listed.conversations[0].messageCount === 4;
  });
  await waitFor('the conversation read back', async () => (await page.locator('.msg-row.user .msg-edit').count()) === 2);
  expect(await rows()).toEqual(all);

  await page.reload();
  await landing(page);
  await page.click('button[aria-label="History"]');
  await page.locator('.history-item .history-open').first().click();
  await waitFor('the reopened conversation', async () => JSON.stringify(await rows()) === JSON.stringify(all));
  await shootBothThemes(page, 'tool-server-prompt-turns-reopened');
});
