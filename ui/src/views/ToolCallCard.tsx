import { useState } from 'preact/hooks';
import type { ToolCall } from '../stores/chat';
import { toolOutput, toolSummary } from '../lib/toolFormat';
import { Icon, toolIcon } from './icons';
import { ShownText } from './ShownText';

export function ToolCallCard({ call }: { call: ToolCall }) {
  const [open, setOpen] = useState(false);
  const hasOutput = call.output !== undefined && call.output !== '';
  const summary = toolSummary(call.args);
  return (
    <div
      class={`tool-card ${call.status}${hasOutput ? ' expandable' : ''}`}
      data-tool={call.name}
      data-status={call.status}
      onClick={hasOutput ? () => setOpen(!open) : undefined}
    >
      <div class="tool-card-head">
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
      </div>
      {open && hasOutput && (
        <pre class={call.status === 'error' ? 'tool-output error' : 'tool-output'} dir="ltr">
          <ShownText text={toolOutput(call.output!)} />
        </pre>
      )}
    </div>
  );
}
