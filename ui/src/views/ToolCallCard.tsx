import { useState } from 'preact/hooks';
import type { ToolCall } from '../stores/chat';
import { toolOutput, toolSummary } from '../lib/toolFormat';
import { Icon, toolIcon } from './icons';
import { ShownText } from './ShownText';

export function ToolCallCard({ call }: { call: ToolCall }) {
  const [open, setOpen] = useState(false);
  const hasOutput = call.output !== undefined && call.output !== '';
  const summary = toolSummary(call.args);
  const head = (
    <>
      <Icon name={toolIcon(call.name)} size={11} class="tool-icon" />
      <span class="tool-name">
        <ShownText text={call.name} />
      </span>
      {/* Laid out left to right on its own, hidden characters drawn as their codes: the
          summary of a command reads as the command. */}
      <span class="tool-summary" dir="ltr">
        <ShownText text={summary} />
      </span>
      <span class={`tool-dot ${call.status}`} />
      {call.durationMs ? <span class="tool-duration">{call.durationMs}ms</span> : null}
      {hasOutput && <Icon name={open ? 'chevronUp' : 'chevronDown'} size={11} class="tool-chevron" />}
    </>
  );
  // A card with output opens from its head, which is a button so the keyboard reaches it too.
  return (
    <div class={`tool-card ${call.status}${hasOutput ? ' expandable' : ''}`} data-tool={call.name} data-status={call.status}>
      {hasOutput ? (
        <button type="button" class="tool-card-head" aria-expanded={open} onClick={() => setOpen(!open)}>
          {head}
        </button>
      ) : (
        <div class="tool-card-head">{head}</div>
      )}
      {open && hasOutput && (
        // Focusable, so its scrolled-off lines can be read with the keyboard.
        <pre class={call.status === 'error' ? 'tool-output error' : 'tool-output'} dir="ltr" tabIndex={0}>
          <ShownText text={toolOutput(call.output!)} />
        </pre>
      )}
    </div>
  );
}
