// The server labels the manager's role with its own product name; in the
// window the manager is called by the interface's name, as everywhere else
// it shows. The server's label is left as it is.
export const SERVER_MANAGER_LABEL = 'Murvo Manager';
export const MANAGER_ROLE_LABEL = 'Fenwy Manager';

// shownRoleLabel: a role label (or the manager's role id) as the window shows it.
export function shownRoleLabel(label: string): string {
  return label === SERVER_MANAGER_LABEL || label === 'manager' ? MANAGER_ROLE_LABEL : label;
}
