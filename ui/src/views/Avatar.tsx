import { Icon } from './icons';

export function AssistantAvatar() {
  return (
    <div class="avatar avatar-zarn" aria-hidden="true">
      Z
    </div>
  );
}

export function UserAvatar() {
  return (
    <div class="avatar avatar-user" aria-hidden="true">
      <Icon name="person" size={14} />
    </div>
  );
}
