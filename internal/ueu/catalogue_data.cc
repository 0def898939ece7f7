#include "internal/ueu/catalogue.h"

namespace vexa::ueu {

// The catalogue document the agent carries. VEXA() parses it on every call.
const std::string_view kEmbeddedCatalogue = R"json({
  "catalogue": {
    "id": "vexa",
    "version": "2026.10",
    "description": "The VEXA service's catalogue of host and workstation evidence. Other parties may define catalogues of their own: every envelope names the catalogue it follows."
  },
  "classifications": {
    "evidence_metadata": "Measured settings, states, counts and times of the asset. Neither personal data nor a secret.",
    "operational": "Names of software, services and configuration that are needed to interpret the evidence.",
    "personal_data": "Identifies a person. Never sent: a pseudonymous subject is sent instead.",
    "authentication_secret": "Passwords, tokens, keys and the like. Never sent.",
    "security_sensitive": "Detail that would help an attacker. Sent only where an event type allows it."
  },
  "event_types": {
    "endpoint.disk_encryption.observed": {
      "class": "observation",
      "object_type": "disk_encryption",
      "summary": "Disk encryption observed by {component} for {scope}: {reason_code}",
      "subject": "forbidden",
      "payload": "forbidden",
      "additional_facts": "scalar_string",
      "facts": {
        "coverage": {"type": "string", "classification": "operational"},
        "filesystem": {"type": "string", "classification": "operational"},
        "algorithm": {"type": "string", "classification": "operational"},
        "key_status": {"type": "string"},
        "encrypted": {"type": "boolean"},
        "enabled": {"type": "boolean"},
        "fully_encrypted": {"type": "boolean"},
        "protection_enabled": {"type": "boolean"},
        "transition_in_progress": {"type": "boolean"},
        "native_encryption_enabled": {"type": "boolean"},
        "encryption_percentage": {"type": "integer"},
        "conversion_status": {"type": "integer"},
        "protection_status": {"type": "integer"}
      },
      "prohibited": ["recovery_password", "recovery_key", "key_protector", "passphrase"]
    },
    "endpoint.screen_lock.observed": {
      "class": "observation",
      "object_type": "screen_lock",
      "summary": "Screen lock observed by {component} for {scope}: {reason_code}",
      "subject": "optional",
      "payload": "forbidden",
      "additional_facts": "scalar_string",
      "facts": {
        "mode": {"type": "string"},
        "effective_protection": {"type": "string"},
        "automatic_lock_configured": {"type": "boolean"},
        "password_required": {"type": "boolean"},
        "password_required_configured": {"type": "boolean"},
        "saver_enabled": {"type": "boolean"},
        "screensaver_selected": {"type": "boolean"},
        "lock_enabled": {"type": "boolean"},
        "idle_activation_enabled": {"type": "boolean"},
        "locking_disabled_by_policy": {"type": "boolean"},
        "lock_setting_user_writable": {"type": "boolean"},
        "lock_on_suspend_configured": {"type": "boolean"},
        "lock_on_resume_configured": {"type": "boolean"},
        "locker_bus_owned": {"type": "boolean"},
        "sleep_supported": {"type": "boolean"},
        "modern_standby": {"type": "boolean"},
        "batteries_present": {"type": "boolean"},
        "wake_sign_in_ac": {"type": "boolean"},
        "wake_sign_in_dc": {"type": "boolean"},
        "lock_after_seconds": {"type": "integer"},
        "password_delay_seconds": {"type": "integer"},
        "idle_seconds": {"type": "integer"},
        "lock_delay_seconds": {"type": "integer"},
        "total_idle_to_lock_seconds": {"type": "integer"},
        "inactivity_seconds": {"type": "integer"},
        "machine_inactivity_seconds": {"type": "integer"},
        "sleep_after_ac_seconds": {"type": "integer"},
        "sleep_after_dc_seconds": {"type": "integer"},
        "lock_paths": {"type": "string_list"}
      },
      "prohibited": ["password", "screen_saver_path", "username"]
    },
    "endpoint.antivirus.observed": {
      "class": "observation",
      "object_type": "antivirus",
      "summary": "Anti-malware protection observed by {component} for {scope}: {reason_code}",
      "subject": "forbidden",
      "payload": "forbidden",
      "additional_facts": "scalar_string",
      "facts": {
        "running_mode": {"type": "string"},
        "product_name": {"type": "string", "classification": "operational"},
        "version": {"type": "string", "classification": "operational"},
        "service_state": {"type": "string"},
        "product_category": {"type": "string"},
        "antivirus_enabled": {"type": "boolean"},
        "real_time_protection_enabled": {"type": "boolean"},
        "service_enabled": {"type": "boolean"},
        "healthy": {"type": "boolean"},
        "installed": {"type": "boolean"},
        "clamd_process_present": {"type": "boolean"},
        "clamonacc_process_present": {"type": "boolean"},
        "on_access_prevention_configured": {"type": "boolean"},
        "signatures_age_days": {"type": "integer"},
        "product_state_raw": {"type": "integer"},
        "age_seconds": {"type": "integer"},
        "installed_unix_seconds": {"type": "integer"},
        "on_access_include_entries": {"type": "integer"},
        "on_access_exclude_entries": {"type": "integer"},
        "signatures_updated": {"type": "timestamp"},
        "quick_scan_finished": {"type": "timestamp"},
        "full_scan_finished": {"type": "timestamp"}
      },
      "prohibited": []
    },
    "endpoint.firewall.observed": {
      "class": "observation",
      "object_type": "firewall",
      "summary": "Firewall observed by {component} for {scope}: {reason_code}",
      "subject": "forbidden",
      "payload": "forbidden",
      "additional_facts": "scalar_string",
      "facts": {
        "input_policy": {"type": "string"},
        "default_inbound_action": {"type": "string"},
        "default_outbound_action": {"type": "string"},
        "defaults": {"type": "string"},
        "active_zones": {"type": "string", "classification": "operational"},
        "default_zone": {"type": "string", "classification": "operational"},
        "effective_protection": {"type": "string"},
        "enabled": {"type": "boolean"},
        "manager_active": {"type": "boolean"},
        "enabled_raw": {"type": "integer"},
        "input_rule_count": {"type": "integer"},
        "input_drop_policy_chains": {"type": "integer"},
        "input_base_chains": {"type": "integer"},
        "forward_base_chains": {"type": "integer"},
        "total_rules": {"type": "integer"},
        "accept_target_zone_count": {"type": "integer"}
      },
      "prohibited": []
    },
    "endpoint.automatic_updates.observed": {
      "class": "observation",
      "object_type": "automatic_updates",
      "summary": "Automatic updates observed by {component} for {scope}: {reason_code}",
      "subject": "forbidden",
      "payload": "forbidden",
      "additional_facts": "scalar_string",
      "facts": {
        "scheduler_state": {"type": "string"},
        "scheduler_enabled": {"type": "string"},
        "configuration_effective": {"type": "string"},
        "automatic_install_configured": {"type": "boolean"},
        "automatic_os_install_configured": {"type": "boolean"},
        "automatic_check_configured": {"type": "boolean"},
        "legacy_scheduled_install_configured": {"type": "boolean"},
        "service_enabled": {"type": "boolean"},
        "read_only": {"type": "boolean"},
        "reboot_required": {"type": "boolean"},
        "unattended_upgrades_installed": {"type": "boolean"},
        "error_after_last_success": {"type": "boolean"},
        "policy_no_auto_update": {"type": "integer"},
        "policy_au_options": {"type": "integer"},
        "notification_level": {"type": "integer"},
        "allowed_origin_entries": {"type": "integer"},
        "blacklist_entries": {"type": "integer"},
        "last_search_success": {"type": "timestamp"},
        "last_install_success": {"type": "timestamp"}
      },
      "prohibited": []
    },
    "endpoint.session_inventory.observed": {
      "class": "observation",
      "object_type": "session_inventory",
      "summary": "Session inventory observed by {component}: {reason_code}",
      "subject": "forbidden",
      "payload": "forbidden",
      "additional_facts": "reject",
      "facts": {
        "graphical_session_count": {"type": "integer"}
      },
      "prohibited": ["graphical_sessions"]
    },
    "software.package.changed": {
      "class": "event",
      "object_type": "package",
      "summary": "Package {attributes.package} {attributes.action} by {attributes.manager}: {attributes.old_version} to {attributes.new_version}",
      "subject": "optional",
      "payload": "optional",
      "additional_attributes": "reject",
      "attributes": {
        "manager": {"type": "string", "classification": "operational"},
        "action": {"type": "string"},
        "package": {"type": "string", "classification": "operational"},
        "old_version": {"type": "string", "classification": "operational"},
        "new_version": {"type": "string", "classification": "operational"},
        "transaction_complete": {"type": "boolean"},
        "packages": {"type": "string_list", "classification": "operational"}
      },
      "prohibited": []
    },
    "user.authenticated": {
      "class": "event",
      "object_type": "account",
      "summary": "Authentication to {attributes.service} by {attributes.method}: {outcome}",
      "subject": "optional",
      "payload": "optional",
      "additional_attributes": "reject",
      "attributes": {
        "service": {"type": "string", "classification": "operational"},
        "method": {"type": "string"},
        "audit_type": {"type": "string"}
      },
      "prohibited": ["password", "source_address", "username"]
    },
    "privileged.action.completed": {
      "class": "event",
      "object_type": "command",
      "summary": "Privileged action through {attributes.mechanism}: {attributes.executable}",
      "subject": "optional",
      "payload": "optional",
      "additional_attributes": "reject",
      "attributes": {
        "mechanism": {"type": "string"},
        "executable": {"type": "string", "classification": "operational"},
        "audit_type": {"type": "string"}
      },
      "prohibited": ["command_line", "password", "username"]
    },
    "access.denied": {
      "class": "event",
      "object_type": "resource",
      "summary": "Access denied to {attributes.executable} in {attributes.syscall}",
      "subject": "optional",
      "payload": "optional",
      "additional_attributes": "reject",
      "attributes": {
        "audit_type": {"type": "string"},
        "syscall": {"type": "string"},
        "executable": {"type": "string", "classification": "operational"}
      },
      "prohibited": ["username"]
    },
    "security.alert.generated": {
      "class": "event",
      "object_type": "alert",
      "summary": "Alert {attributes.rule_id} from {attributes.product} at level {attributes.level}: {attributes.description}",
      "subject": "optional",
      "payload": "optional",
      "additional_attributes": "reject",
      "attributes": {
        "product": {"type": "string", "classification": "operational"},
        "rule_id": {"type": "string"},
        "description": {"type": "string", "classification": "security_sensitive"},
        "category": {"type": "string"},
        "level": {"type": "integer"},
        "groups": {"type": "string_list"}
      },
      "prohibited": ["source_address", "username"]
    },
    "log.line.collected": {
      "class": "event",
      "object_type": "log_line",
      "summary": "Log line from {attributes.source} read by {attributes.parser}",
      "subject": "forbidden",
      "payload": "required",
      "additional_attributes": "scalar_string",
      "attributes": {
        "source": {"type": "string", "classification": "operational"},
        "parser": {"type": "string", "classification": "operational"},
        "action": {"type": "string"}
      },
      "prohibited": []
    },
    "evidence.collection.completed": {
      "class": "event",
      "object_type": "collection",
      "summary": "Collection {attributes.run_id} by {attributes.collector}: {attributes.checks_observed_count} of {attributes.checks_attempted_count} checks observed",
      "subject": "forbidden",
      "payload": "forbidden",
      "additional_attributes": "reject",
      "attributes": {
        "collector": {"type": "string"},
        "run_id": {"type": "string"},
        "checks_attempted_count": {"type": "integer"},
        "checks_observed_count": {"type": "integer"},
        "checks_attempted": {"type": "string_list"},
        "checks_observed": {"type": "string_list"},
        "checks_unavailable": {"type": "string_list"},
        "probes_unavailable": {"type": "string_list"}
      },
      "prohibited": []
    },
    "evidence.records.discarded": {
      "class": "event",
      "object_type": "queue",
      "summary": "{attributes.count} evidence records discarded ({attributes.first_sequence} to {attributes.last_sequence}): {attributes.reason}",
      "subject": "forbidden",
      "payload": "forbidden",
      "additional_attributes": "reject",
      "attributes": {
        "reason": {"type": "string"},
        "count": {"type": "integer"},
        "first_sequence": {"type": "integer"},
        "last_sequence": {"type": "integer"}
      },
      "prohibited": []
    }
  }
}
)json";

}  // namespace vexa::ueu
